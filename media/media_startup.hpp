#pragma once
// One-time start-ups of the encoder threads: the 1 ms system timer
// resolution, raised once per process and never lowered, and the Media
// Foundation start-up every thread that uses Media Foundation makes.

#include <mutex>

#include "platform/com.hpp"
#include "platform/mf_runtime.hpp"
#include "platform/timers.hpp"

namespace velto::media {

// A once-only raise of the timer resolution to 1 ms. The first caller
// performs it; concurrent first callers wait for it; its outcome is kept.
class TimerResolution {
 public:
  void raise_once(platform::Timers& timers);

 private:
  std::once_flag once_;
};

// The process-wide raise, shared by the Media Foundation encoder thread,
// mf_startup_once and the software capture loop.
void raise_timer_resolution_once(platform::Timers& timers);

// Raises the timer resolution once per process, joins the calling thread to
// COM's multithreaded apartment (result ignored) and starts Media Foundation
// (MF_VERSION, MFSTARTUP_LITE). Both calls are made every time; Media
// Foundation is never shut down and the thread never leaves COM. True when
// MFStartup succeeded.
bool mf_startup_once(platform::Timers& timers, platform::Com& com, platform::MfRuntime& mf);
// The same with a raise cell of the caller's.
bool mf_startup_once(TimerResolution& resolution, platform::Timers& timers, platform::Com& com,
                     platform::MfRuntime& mf);

}  // namespace velto::media
