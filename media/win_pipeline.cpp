/*
 * Starts and stops the video pipeline. WinPipeline::start checks the monitor target, then either
 * takes the SVT-AV1 software road or plans the Media Foundation road: it opens three channels,
 * spawns the frame pacer and then the encoder thread, and waits a bounded time for the encoder's
 * one init report. If that report is an error and an SVT-AV1 library is present, it falls back to
 * the software road. linux_pipeline_services assembles the platform services that every start
 * reads. The coroutine wrappers run the blocking start, and the joins of a stop, on the `blocking`
 * executor. begin_stop always runs first, on the caller's thread.
 */
#include "media/win_pipeline.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "media/display.hpp"
#include "media/gdi_capturer.hpp"
#include "media/pace.hpp"
#include "media/svtav1_pipeline.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/linux/processor.hpp"
#include "platform/linux/startup.hpp"

namespace velto::media {

namespace {

std::expected<VideoPipeline, MediaError> start_software(const EncodeSettings& settings,
                                                        const PipelineServices& services) {
  // The context is copied so that `services` stays const. The library is looked up only here, when
  // this road is actually taken.
  SvtAv1Context context = services.svtav1;
  context.api = services.svtav1_library();
  return start_svt_pipeline(settings, context, services.capture_sources, services.capture_env);
}

// Called only with a sender that `start` has just made, so it is never null here. Emptying it
// leaves the pacer with no sender, so the pacer drains and ends.
void drop_sender(const SharedUnitSender& unit_sender) {
  std::lock_guard lock(unit_sender->mutex);
  unit_sender->value.reset();
}

// Duplication, else grabs, of the given screen services (kept alive here).
SoftwareCaptureSources screen_sources(const std::shared_ptr<const DisplayServices>& display) {
  SoftwareCaptureSources sources;
  // Both lambdas capture `display` by shared pointer, so the screen services outlive every source
  // made from them.
  sources.open_duplication = [display](const CaptureTarget& target, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps) -> std::unique_ptr<DuplicationSource> {
    auto started = D3d11DxgiCapturer::create(*display, target, width, height, fps);
    // Null when no duplication capturer could be made for this target and size.
    if (!started.capturer) return nullptr;
    return duplication_source(std::move(started.capturer));
  };
  sources.open_gdi = [display](std::uint32_t width, std::uint32_t height) -> std::optional<GdiCapturer> {
    // Without a GDI or monitor service there is nothing to grab with, so no GDI source is offered.
    if (!display->gdi || !display->monitors) return std::nullopt;
    auto capturer = GdiCapturer::create(display->gdi, display->monitors, width, height);
    if (!capturer) return std::nullopt;
    return std::move(*capturer);
  };
  return sources;
}

}  // namespace

PipelineServices linux_pipeline_services(std::shared_ptr<const DisplayServices> display) {
  PipelineServices services;
  services.monitor_sizes = [display] { return media::monitor_sizes(*display); };

  WinMfServices& mf = services.win_mf;
  mf.transforms = platform::linux_backend::make_system_encoder_transforms();
  mf.timers = platform::linux_backend::make_timers();
  mf.com = platform::linux_backend::make_com();
  mf.mf_runtime = platform::linux_backend::make_mf_runtime();
  mf.processor = platform::linux_backend::make_processor();
  mf.gdi = display->gdi;
  mf.monitors = display->monitors;
  // The factory refers to the screen services, which the lambda keeps.
  mf.capturers = [display, factory = dxgi_capturer_factory(*display)](const CaptureTarget& target, std::uint32_t width,
                                                                      std::uint32_t height, std::uint32_t fps) {
    return factory(target, width, height, fps);
  };

  // `api` stays null here; start_software fills it from svtav1_library() at start time.
  // hardware_concurrency may report 0 when the count is unknown.
  services.svtav1 = SvtAv1Context{
      .api = nullptr,  // asked for when the road is taken
      .clock = &base::system_clock(),
      .sleeper = &base::system_sleeper(),
      .processors = std::thread::hardware_concurrency(),
  };
  services.capture_sources = screen_sources(display);
  services.capture_env = default_capture_env();
  return services;
}

WinMfPlan plan_win_mf(const EncodeSettings& settings, const MediaProbe& probe) {
  // The software road clamps its numbers the same way.
  const SvtAv1Settings clamped =
      clamp_svtav1_settings(settings.width, settings.height, settings.fps, settings.bitrate, settings.gop);
  WinMfPlan plan;
  WinMfSettings& s = plan.settings;
  s.target = settings.target;
  s.width = clamped.width;
  s.height = clamped.height;
  s.fps = clamped.fps;
  s.start_bitrate = clamped.bitrate;
  s.gop = clamped.gop;
  // An HEVC request encodes H.264.
  s.codec = settings.codec == VideoCodec::Av1 && probe.encoder(VideoCodec::Av1) ? VideoCodec::Av1 : VideoCodec::H264;
  plan.encoder = probe.encoder(s.codec).value_or(EncoderBackend::MediaFoundation);
  // The test pattern never takes the zero-copy road, whatever the settings ask.
  s.dxgi = settings.target.is_test_pattern() ? false : settings.dxgi;
  s.hardware = plan.encoder != EncoderBackend::MediaFoundation;
  return plan;
}

std::string win_mft_description(const WinMfPlan& plan, const EncoderStarted& started) {
  const WinMfSettings& s = plan.settings;
  return fmt::format("win_mft encoder={} codec={} width={} height={} fps={} bitrate={} gop={} dxgi={} d3d11_mft={}",
                     plan.encoder, s.codec, s.width, s.height, s.fps, s.start_bitrate, s.gop, started.capture_mode,
                     started.d3d11_mft);
}

std::expected<VideoPipeline, MediaError> WinPipeline::start(const EncodeSettings& settings, const MediaProbe& probe,
                                                            const PipelineServices& services) {
  // The monitor index is checked against the monitors as they are now. For example, index 2 with
  // two monitors connected fails before any thread starts.
  if (const auto* monitor = settings.target.monitor()) {
    const auto monitors = services.monitor_sizes();
    if (monitor->index >= monitors.size()) {
      return std::unexpected(MediaError::message(fmt::format("monitor {} is no longer connected", monitor->index)));
    }
    const MonitorSize& m = monitors[monitor->index];
    base::log::debug(winenc_log_target, "WinPipeline targeting monitor #{} ({}x{} @ {}Hz)", monitor->index, m.width,
                     m.height, m.refresh_hz);
  }

  // The software road is used when it is forced, or when the probe says H.264 would be encoded by
  // SVT-AV1.
  if (settings.force_software || probe.encoder(VideoCodec::H264) == EncoderBackend::SvtAv1) {
    return start_software(settings, services);
  }

  const WinMfPlan plan = plan_win_mf(settings, probe);
  auto [report_tx, report_rx] = base::make_channel<EncoderInitReport>(init_report_capacity);
  auto [to_pacer, pacer_in] = base::make_channel<AccessUnit>(encoder_to_pacer_capacity);
  auto [pacer_out, units] = base::make_channel<AccessUnit>(pacer_to_engine_capacity);
  // The pacer is spawned before the encoder. If it fails, nothing else is running yet, and the
  // channel ends are simply dropped.
  if (auto pacer = FramePacer::spawn(FramePacer{std::move(pacer_in), std::move(pacer_out), plan.settings.fps});
      !pacer) {
    return std::unexpected(MediaError::message(fmt::format("win mf pacer thread: {}", pacer.error())));
  }

  // Each of these shared values has one reference passed to the encoder thread and one kept for
  // the pipeline handle, which takes them only on success.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto keyframe_request = std::make_shared<std::atomic<bool>>(false);
  auto bitrate = std::make_shared<std::atomic<std::uint32_t>>(plan.settings.start_bitrate);
  auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto unit_sender = std::make_shared<Guarded<std::optional<UnitSender>>>();
  unit_sender->value.emplace(std::move(to_pacer));
  auto status = std::make_shared<Guarded<std::string>>();
  // Only a window target gets a gap slot; every other target leaves it null.
  auto window_gap = settings.target.window() ? make_window_gap() : nullptr;

  auto worker =
      services.spawn_encoder(WinMfThreadInputs{std::move(report_tx), plan.settings, stop, bitrate, keyframe_request,
                                               frames, bytes, unit_sender, status, window_gap},
                             services.win_mf);
  // The spawn failed, so the thread inputs are gone and the pacer's only sender is the one in
  // `unit_sender`. Dropping it ends the pacer.
  if (!worker) {
    drop_sender(unit_sender);  // the pacer ends
    return std::unexpected(std::move(worker.error()));
  }

  // A thread that ends without reporting drops the report's sender: that
  // ends the wait at once.
  auto report = report_rx.recv_until(std::chrono::steady_clock::now() + services.init_timeout);
  // Timed out: the thread is let go rather than joined, so a start on this road waits at most
  // about init_timeout.
  if (!report) {
    stop->store(true);
    drop_sender(unit_sender);
    worker->let_go();  // it ends by itself once it sees `stop`
    return std::unexpected(MediaError::message("WinMfEncoder init timed out"));
  }
  // The encoder reported an error. The thread is joined for up to stop_bound before any fallback,
  // so the two roads never run side by side unless the join times out.
  if (!*report) {
    MediaError error = std::move(report->error());
    stop->store(true);
    drop_sender(unit_sender);
    if (!join_until(*worker, std::chrono::steady_clock::now() + services.stop_bound)) {
      base::log::warn(winenc_log_target, "velto-win-mf did not end in time; left running");
    }
    // Without an SVT-AV1 library, the encoder's own error is returned as is.
    if (services.svtav1_library() == nullptr) return std::unexpected(std::move(error));
    base::log::warn(winenc_log_target, "WinMfEncoder init failed ({}); falling back to SVT-AV1", error.message());
    // The settings as they came: the software road clamps them itself.
    return start_software(settings, services);
  }

  VideoPipeline::MediaFoundation mf;
  mf.description = win_mft_description(plan, **report);
  // The statistics base is taken after the report arrives, so the set-up time is not counted
  // against the frame rate.
  mf.started_at = services.win_mf.clock->now();
  mf.stop = std::move(stop);
  mf.keyframe_request = std::move(keyframe_request);
  mf.bitrate = std::move(bitrate);
  mf.unit_sender = std::move(unit_sender);
  mf.frames = std::move(frames);
  mf.bytes = std::move(bytes);
  mf.status = std::move(status);
  mf.window_gap = std::move(window_gap);
  mf.worker = std::move(*worker);
  mf.fps = plan.settings.fps;
  mf.dxgi = plan.settings.dxgi;
  mf.codec = plan.settings.codec;
  // Any target other than the test pattern is recorded as desktop duplication, even when `dxgi` is
  // off.
  mf.capture = settings.target.is_test_pattern() ? CaptureBackend::TestSrc : CaptureBackend::Dda;
  mf.encoder = plan.encoder;
  mf.units = std::move(units);
  return VideoPipeline(std::move(mf));
}

namespace {

// The pool's completion needs a result it can make empty, which a pipeline
// is not: it travels in an optional.
using Started = std::optional<std::expected<VideoPipeline, MediaError>>;

// The arguments are taken by value and `services` by shared pointer, so everything the start reads
// stays alive while it runs on the pool.
boost::asio::awaitable<Started> start_on_pool(EncodeSettings settings, MediaProbe probe,
                                              std::shared_ptr<const PipelineServices> services) {
  co_return Started(WinPipeline::start(settings, probe, *services));
}

boost::asio::awaitable<void> finish_on_pool(PipelineStop stop, std::chrono::nanoseconds bound) {
  // The deadline is computed when this runs on the pool, so `bound` counts from the moment the
  // pool picks the task up, not from the stop call.
  finish_stop(std::move(stop), std::chrono::steady_clock::now() + bound);
  co_return;
}

boost::asio::awaitable<void> finish_stop_on(boost::asio::any_io_executor blocking, PipelineStop stop,
                                            std::chrono::nanoseconds bound) {
  // No thread left to wait for: the rest never blocks, and needs no trip to the pool.
  if (stop.empty()) {
    // Neither handle is joinable, so both join_or_leave calls return false. `ended` stays false
    // and no heap release happens.
    finish_stop(std::move(stop), std::chrono::steady_clock::now());
    co_return;
  }
  // Made before the co_await: g++ 12 mishandles temporaries inside one.
  auto joined = boost::asio::co_spawn(blocking, finish_on_pool(std::move(stop), bound), boost::asio::use_awaitable);
  co_await std::move(joined);
}

}  // namespace

boost::asio::awaitable<std::expected<VideoPipeline, MediaError>> spawn_video_pipeline(
    boost::asio::any_io_executor blocking, EncodeSettings settings, MediaProbe probe,
    std::shared_ptr<const PipelineServices> services) {
  // Stays empty if the task throws or completes without a value; both cases become the "video
  // pipeline spawn task" error.
  Started started;
  std::string failure;
  try {
    // Made before the co_await: g++ 12 mishandles temporaries inside one.
    auto task =
        boost::asio::co_spawn(blocking, start_on_pool(std::move(settings), std::move(probe), std::move(services)),
                              boost::asio::use_awaitable);
    started = co_await std::move(task);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!started) {
    // An empty result without any exception is reported as "no result".
    if (failure.empty()) failure = "no result";
    co_return std::unexpected(MediaError::message(fmt::format("video pipeline spawn task: {}", failure)));
  }
  co_return std::move(*started);
}

// begin_stop runs as soon as this is called, on the caller's thread. Only the returned
// PipelineStop reaches the coroutine frame, never `pipeline`.
boost::asio::awaitable<void> stop_video_pipeline(boost::asio::any_io_executor blocking, VideoPipeline& pipeline,
                                                 std::chrono::nanoseconds bound) {
  // Not a coroutine itself: the handle is used only here, before the caller
  // first waits, and never from the pool.
  return finish_stop_on(std::move(blocking), begin_stop(pipeline), bound);
}

void stop_video_pipeline_now(VideoPipeline& pipeline, std::chrono::nanoseconds bound) {
  // The caller's thread is blocked for at most `bound` while it waits for the capture thread and
  // then the encoder thread.
  finish_stop(begin_stop(pipeline), std::chrono::steady_clock::now() + bound);
}

}  // namespace velto::media
