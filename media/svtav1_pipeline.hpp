#pragma once
// The SVT-AV1 form of the video pipeline: for the test pattern one encoder
// thread that draws its own pictures; for a monitor or a window the capture
// thread `velto-win-sck-svt` feeding the encoder thread. Both end in the
// front end's own frame pacer. Start and stop block: callers run them on a
// pool for blocking work, never on the engine's thread.

#include <expected>

#include "media/svtav1_capture.hpp"
#include "media/svtav1_front_end.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"

namespace velto::media {

// Fails with the front end's error text, or "win svt capture thread: {}".
std::expected<VideoPipeline, MediaError> start_svt_pipeline(
    const EncodeSettings& settings, const SvtAv1Context& context = default_svtav1_context(),
    const SoftwareCaptureSources& sources = default_capture_sources(),
    const CaptureLoopEnv& env = default_capture_env());

// Stops the capture thread and waits for it, then the encoder thread (whose
// end of stream the pacer drains), at most pipeline_stop_bound in all; a
// thread still running then is left running. A second call finds nothing to do.
void stop_svt_pipeline(VideoPipeline::SvtAv1& pipeline);

}  // namespace velto::media
