#pragma once
// The engine as the program runs it: the viewers' real peer connections,
// the real video pipelines over this machine's screen and the computer's
// sound, the media probe and the machine facts of the boot report.

#include <memory>

#include "media/display_services.hpp"
#include "media/win_pipeline.hpp"
#include "rtc/engine/services.hpp"

namespace velto::app {

// Opens the screen services once (none without a display: only the test
// pattern can then be shared) and computes the media probe; both block, so
// this runs on the main thread before the engine starts.
rtc::engine::EngineServices program_engine_services();

// The same engine over screen services already open (null: no screen),
// e.g. a test's own X display.
rtc::engine::EngineServices program_engine_services(std::shared_ptr<const media::DisplayServices> display);

// The same engine with its pipelines on `pipelines` (made from `display`,
// possibly changed, such as another encoder-transform registry).
rtc::engine::EngineServices program_engine_services(std::shared_ptr<const media::DisplayServices> display,
                                                    media::PipelineServices pipelines);

// The pipeline services the program uses over `display` (null: none).
media::PipelineServices program_pipeline_services(const std::shared_ptr<const media::DisplayServices>& display);

}  // namespace velto::app
