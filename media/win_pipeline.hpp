#pragma once
// Starting and stopping the video pipeline. WinPipeline::start picks the
// road — the Media Foundation encoder thread `velto-win-mf`, or the SVT-AV1
// software road — clamps the settings, starts the threads and reports what
// it started; the engine runs the start and the stop on its pool for
// blocking work. A stop waits a bounded time for the threads: one that does
// not end is left running and logged, so that a stuck encoder never holds
// up the engine's stop or hang-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "media/display_services.hpp"
#include "media/media_probe.hpp"
#include "media/svtav1_capture.hpp"
#include "media/svtav1_instance.hpp"
#include "media/svtav1_library.hpp"
#include "media/targets.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"
#include "media/winenc.hpp"

namespace velto::media {

// How long a start waits for the encoder thread's report.
inline constexpr std::chrono::seconds win_mf_init_timeout{5};

// What a pipeline start needs of the machine, chosen once at start-up;
// tests replace any part.
struct PipelineServices {
  PipelineServices() {}

  // The monitors as the target list counts them, for the pre-start check.
  std::function<std::vector<MonitorSize>()> monitor_sizes = [] { return std::vector<MonitorSize>(); };
  // The transform road's encoder thread, and how it is started.
  WinMfServices win_mf;
  std::function<std::expected<base::JoinHandle, MediaError>(WinMfThreadInputs, WinMfServices)> spawn_encoder =
      spawn_win_mf_encoder;
  // The software road: the SVT-AV1 library (null: unavailable; asked only
  // when the road is taken or the transform road fails), the rest of the
  // encoder's context, and the capture loop's sources and environment.
  std::function<const SvtAv1Api*()> svtav1_library = [] { return svtav1_api(); };
  SvtAv1Context svtav1;
  SoftwareCaptureSources capture_sources;
  CaptureLoopEnv capture_env;

  std::chrono::nanoseconds init_timeout = win_mf_init_timeout;
  std::chrono::nanoseconds stop_bound = pipeline_stop_bound;
};

// The linux back end over the given screen services (kept alive by the
// result): the encoder-transform registry (emptied by VELTO_TEST_NO_MFT),
// duplication through D3d11DxgiCapturer, GDI grabs, the process-wide
// SVT-AV1 library and the real clock.
PipelineServices linux_pipeline_services(std::shared_ptr<const DisplayServices> display);

// The transform road's settings as the start clamps them, and the encoder
// backend that will encode them.
struct WinMfPlan {
  WinMfSettings settings;
  EncoderBackend encoder = EncoderBackend::MediaFoundation;
};

// Sizes below 65 become 64, others are rounded down to even; fps and gop 0
// become 1; a bitrate of 100 or less becomes 100; AV1 only when asked and
// the probe has an AV1 backend, else H.264; the test pattern never takes
// the zero-copy road; hardware unless the backend is the plain
// MediaFoundation software encoder.
WinMfPlan plan_win_mf(const EncodeSettings& settings, const MediaProbe& probe);

// "win_mft encoder={} codec={} width={} height={} fps={} bitrate={} gop={}
// dxgi={} d3d11_mft={}", dxgi being the capture mode text.
std::string win_mft_description(const WinMfPlan& plan, const EncoderStarted& started);

struct WinPipeline {
  // Blocking; at most about `init_timeout` on the transform road. Fails
  // with "monitor {} is no longer connected", "win mf thread spawn: {}",
  // the encoder's report when no SVT-AV1 library can take over, "WinMfEncoder
  // init timed out", or the software road's errors.
  static std::expected<VideoPipeline, MediaError> start(const EncodeSettings& settings, const MediaProbe& probe,
                                                        const PipelineServices& services);
};

// Runs WinPipeline::start on `blocking` and awaits it; a start that ends
// abnormally there fails with "video pipeline spawn task: {}".
boost::asio::awaitable<std::expected<VideoPipeline, MediaError>> spawn_video_pipeline(
    boost::asio::any_io_executor blocking, EncodeSettings settings, MediaProbe probe,
    std::shared_ptr<const PipelineServices> services);

// Asks the pipeline's threads to finish and takes its sender and thread
// handles out at once (on the caller's thread), then waits on `blocking`
// at most `bound` in all for the threads to end; a thread still running
// then is left running and logged. Always succeeds; a second call finds
// nothing left to stop. The caller keeps `pipeline` and drops it after.
boost::asio::awaitable<void> stop_video_pipeline(boost::asio::any_io_executor blocking, VideoPipeline& pipeline,
                                                 std::chrono::nanoseconds bound = pipeline_stop_bound);

// The same stop on the calling thread, which it blocks for at most `bound`.
void stop_video_pipeline_now(VideoPipeline& pipeline, std::chrono::nanoseconds bound = pipeline_stop_bound);

}  // namespace velto::media
