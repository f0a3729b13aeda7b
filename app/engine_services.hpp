#pragma once
// The engine as the program runs it: the viewers' real peer connections,
// the real video pipelines over this machine's screen and the computer's
// sound, the media probe and the machine facts of the boot report.

#include "rtc/engine/services.hpp"

namespace velto::app {

// Opens the screen services once (none without a display: only the test
// pattern can then be shared) and computes the media probe; both block, so
// this runs on the main thread before the engine starts.
rtc::engine::EngineServices program_engine_services();

}  // namespace velto::app
