/*
 * Starts and stops the SVT-AV1 video pipeline. For the test pattern only the encoder thread is
 * spawned. For a monitor or a window the channel encoder is spawned first, and a capture thread
 * then feeds it, taking over its frames and free-buffer channels. Stopping goes through begin_stop
 * and then finish_stop under one deadline.
 */
#include "media/svtav1_pipeline.hpp"

#include "base/thread.hpp"

namespace velto::media {

std::expected<VideoPipeline, MediaError> start_svt_pipeline(const EncodeSettings& settings,
                                                            const SvtAv1Context& context,
                                                            const SoftwareCaptureSources& sources,
                                                            const CaptureLoopEnv& env) {
  if (settings.target.is_test_pattern()) {
    auto front = spawn_svtav1_encoder(settings, context);
    if (!front) return std::unexpected(MediaError::message(std::move(front.error())));
    // There is no capture thread here, so the stop flag is fresh and unset and the join handle is
    // empty.
    return VideoPipeline(VideoPipeline::SvtAv1{std::move(front->handle), std::make_shared<std::atomic<bool>>(false),
                                               base::JoinHandle(), std::move(front->units)});
  }

  auto front = spawn_svtav1_channel_encoder(settings, CaptureBackend::Dda, context);
  if (!front) return std::unexpected(MediaError::message(std::move(front.error())));
  // The capture loop is given the clamped width, height and rate, not the requested ones.
  const SvtAv1Settings s =
      clamp_svtav1_settings(settings.width, settings.height, settings.fps, settings.bitrate, settings.gop);
  auto capture_stop = std::make_shared<std::atomic<bool>>(false);
  CaptureLoopInput input{settings.target,
                         s.width,
                         s.height,
                         s.fps,
                         capture_stop,
                         std::move(front->frames),
                         std::move(front->free_buffers),
                         settings.target.window() ? make_window_gap() : nullptr};
  // The handle keeps the same window-gap object the capture loop gets (null for a monitor), so
  // both refer to one state.
  front->handle.window_gap = input.window_gap;
  auto thread = base::spawn_thread("velto-win-sck-svt", [input = std::move(input), sources, env]() mutable {
    capture_loop(std::move(input), sources, env);
  });
  if (!thread) {
    // The encoder thread sees its frames channel close and ends.
    VideoPipeline::SvtAv1 abandoned{std::move(front->handle), capture_stop, base::JoinHandle(),
                                    std::move(front->units)};
    // The abandoned pipeline has an empty join handle, so stopping it only winds down the encoder
    // side.
    stop_svt_pipeline(abandoned);
    return std::unexpected(MediaError::message(fmt::format("win svt capture thread: {}", thread.error())));
  }
  return VideoPipeline(VideoPipeline::SvtAv1{std::move(front->handle), capture_stop,
                                             base::JoinHandle(std::move(*thread)), std::move(front->units)});
}

void stop_svt_pipeline(VideoPipeline::SvtAv1& pipeline) {
  // The deadline is taken once, so both stop steps together share a single pipeline_stop_bound.
  finish_stop(begin_stop(pipeline), std::chrono::steady_clock::now() + pipeline_stop_bound);
}

}  // namespace velto::media
