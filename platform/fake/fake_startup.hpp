#pragma once
// Fakes of the process start-up services: the timer resolution, COM and
// Media Foundation's start-up. Each records its calls in a CallScript and
// answers with the value set for it (success by default), or with the
// failure the script plans for the call.

#include <cstdint>
#include <memory>

#include "platform/com.hpp"
#include "platform/fake/call_script.hpp"
#include "platform/mf_runtime.hpp"
#include "platform/timers.hpp"

namespace velto::platform::fake {

class FakeTimers final : public Timers {
 public:
  explicit FakeTimers(std::shared_ptr<CallScript> script = std::make_shared<CallScript>())
      : script_(std::move(script)) {}
  CallScript& script() { return *script_; }
  // A planned failure answers TIMERR_NOCANDO (97).
  std::uint32_t time_begin_period(std::uint32_t milliseconds) override;

 private:
  std::shared_ptr<CallScript> script_;
};

class FakeCom final : public Com {
 public:
  explicit FakeCom(std::shared_ptr<CallScript> script = std::make_shared<CallScript>()) : script_(std::move(script)) {}
  CallScript& script() { return *script_; }
  // A planned failure answers the planned error's code.
  HResult co_initialize_ex(std::uint32_t coinit) override;

 private:
  std::shared_ptr<CallScript> script_;
};

class FakeMfRuntime final : public MfRuntime {
 public:
  explicit FakeMfRuntime(std::shared_ptr<CallScript> script = std::make_shared<CallScript>())
      : script_(std::move(script)) {}
  CallScript& script() { return *script_; }
  HResult mf_startup(std::uint32_t version, std::uint32_t flags) override;

 private:
  std::shared_ptr<CallScript> script_;
};

}  // namespace velto::platform::fake
