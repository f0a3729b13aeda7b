/*
 * Implements the process-wide timer raise and the Media Foundation start-up. One function-local
 * TimerResolution holds the process's once flag, and the overloads that take no cell of their own
 * go through it.
 */
#include "media/media_startup.hpp"

namespace velto::media {

namespace {
TimerResolution& process_resolution() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // concurrent first callers share one once_flag.
  static TimerResolution resolution;
  return resolution;
}
}  // namespace

void TimerResolution::raise_once(platform::Timers& timers) {
  std::call_once(once_, [&] { timers.time_begin_period(1); });
}

void raise_timer_resolution_once(platform::Timers& timers) { process_resolution().raise_once(timers); }

bool mf_startup_once(TimerResolution& resolution, platform::Timers& timers, platform::Com& com,
                     platform::MfRuntime& mf) {
  resolution.raise_once(timers);
  com.co_initialize_ex(platform::coinit_multithreaded);
  return platform::succeeded(mf.mf_startup(platform::mf_version, platform::mfstartup_lite));
}

bool mf_startup_once(platform::Timers& timers, platform::Com& com, platform::MfRuntime& mf) {
  return mf_startup_once(process_resolution(), timers, com, mf);
}

}  // namespace velto::media
