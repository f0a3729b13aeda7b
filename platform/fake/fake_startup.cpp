/*
 * Each start-up call is recorded in its CallScript with its arguments; a planned failure becomes
 * the call's own error value, and otherwise the call answers success.
 */
#include "platform/fake/fake_startup.hpp"

#include <fmt/format.h>

namespace velto::platform::fake {

std::uint32_t FakeTimers::time_begin_period(std::uint32_t milliseconds) {
  // timeBeginPeriod answers a timer code, not an HRESULT, so a planned error's code is dropped and
  // 97 is returned instead.
  constexpr std::uint32_t timerr_nocando = 97;
  if (script_->enter("timeBeginPeriod", fmt::format("timeBeginPeriod({})", milliseconds))) return timerr_nocando;
  return timerr_noerror;
}

HResult FakeCom::co_initialize_ex(std::uint32_t coinit) {
  if (auto e = script_->enter("CoInitializeEx", fmt::format("CoInitializeEx(NULL, 0x{:X})", coinit))) {
    // The planned error's code is passed on unchanged as the HRESULT.
    return static_cast<HResult>(e->code);
  }
  return hresult::ok;
}

HResult FakeMfRuntime::mf_startup(std::uint32_t version, std::uint32_t flags) {
  if (auto e = script_->enter("MFStartup", fmt::format("MFStartup(0x{:X}, {})", version, flags))) {
    return static_cast<HResult>(e->code);
  }
  return hresult::ok;
}

}  // namespace velto::platform::fake
