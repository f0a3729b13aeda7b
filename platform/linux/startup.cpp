/*
 * Gives the Linux factories for the start-up services: each makes a new object whose single
 * override ignores its arguments and returns the success value, timerr_noerror or hresult::ok.
 */
#include "platform/linux/startup.hpp"

namespace velto::platform::linux_backend {

namespace {

class LinuxTimers final : public Timers {
 public:
  std::uint32_t time_begin_period(std::uint32_t /*milliseconds*/) override { return timerr_noerror; }
};

class LinuxCom final : public Com {
 public:
  HResult co_initialize_ex(std::uint32_t /*coinit*/) override { return hresult::ok; }
};

class LinuxMfRuntime final : public MfRuntime {
 public:
  HResult mf_startup(std::uint32_t /*version*/, std::uint32_t /*flags*/) override { return hresult::ok; }
};

}  // namespace

// Each call builds a separate instance, so callers share one only when they share the returned
// pointer.
std::shared_ptr<Timers> make_timers() { return std::make_shared<LinuxTimers>(); }
std::shared_ptr<Com> make_com() { return std::make_shared<LinuxCom>(); }
std::shared_ptr<MfRuntime> make_mf_runtime() { return std::make_shared<LinuxMfRuntime>(); }

}  // namespace velto::platform::linux_backend
