/*
 * Starts, installs, retunes and restarts the screen video and the computer sound for the engine,
 * all driven from the run loop. A start bumps the engine's video generation and spawns a capture
 * task that starts the pipeline on the blocking pool, then sends a generation-tagged result back
 * to the loop. on_capture_result keeps only the result of the newest generation, installs it, and
 * spawns the encode loop and watchdogs that fan the units out to the viewers. Bitrate changes
 * either retarget the running encoder or queue a new start, and encoder ends feed a bounded
 * restart budget.
 */
#include "rtc/engine/pipeline.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "media/encoder_stats.hpp"
#include "rtc/engine/emit.hpp"
#include "rtc/engine/encode_loop.hpp"
#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

namespace {

// The test source always overrides the requested target; the bitrate is floored at 500 kbps, so a
// request of 300 starts the encoder at 500.
media::EncodeSettings encode_settings(media::CaptureTarget target, const Engine& engine, std::uint32_t kbps,
                                      bool zero_copy) {
  media::EncodeSettings settings{
      .target = engine.use_test_source ? media::CaptureTarget(media::CaptureTarget::TestPattern{}) : target};
  settings.width = engine.width;
  settings.height = engine.height;
  settings.fps = engine.fps;
  settings.bitrate = std::max<std::uint32_t>(kbps, 500);
  settings.gop = gop_for(engine.fps);
  settings.force_software = engine.force_software;
  settings.dxgi = zero_copy;
  settings.codec = engine.codec;
  return settings;
}

// Starts the pipeline away from the loop, retries once on the test pattern,
// and sends the outcome back for the generation it was made for.
boost::asio::awaitable<void> capture_task(std::shared_ptr<const PipelineStarts> starts,
                                          boost::asio::any_io_executor blocking, media::MediaProbe probe,
                                          media::EncodeSettings settings, EventSender events,
                                          base::Sender<CaptureResult> results, std::uint64_t generation) {
  emit(events, EngineEvent::Log{"capturando a tela…"});
  auto started = co_await starts->spawn_video(blocking, settings, probe);
  // Only one fallback is tried: if the test pattern also fails, the error sent back is the second
  // one.
  if (!started) {
    emit(events, EngineEvent::Log{fmt::format("captura falhou ({}); tentando testsrc", started.error().message())});
    settings.target = media::CaptureTarget::TestPattern{};
    started = co_await starts->spawn_video(blocking, settings, probe);
  }
  std::expected<media::VideoPipeline, std::string> outcome =
      started ? std::expected<media::VideoPipeline, std::string>(std::move(*started))
              : std::unexpected(started.error().message());
  // The generation travels with the result so that on_capture_result can tell a start that was
  // superseded while it ran.
  CaptureResult result{generation, std::move(outcome)};
  auto sent = results.try_send(std::move(result));
  if (!sent && sent.error().value.pipeline) {
    // The loop has gone: nobody will stop this pipeline but us.
    co_await starts->stop_video(blocking, *sent.error().value.pipeline);
  }
}

// Maps the form, codec and back end to the encoder element name used in start telemetry; the SVT
// form wins over the back end, and any other back end reports the Media Foundation names.
std::string_view form_element(bool svt, media::VideoCodec codec, media::EncoderBackend backend) {
  using media::EncoderBackend;
  if (svt) return "svtav1enc";
  const bool av1 = codec == media::VideoCodec::Av1;
  switch (backend) {
    case EncoderBackend::Nvenc: return av1 ? "nvav1enc" : "nvd3d11h264enc";
    case EncoderBackend::Amf: return av1 ? "amfav1enc" : "amfh264enc";
    case EncoderBackend::Qsv: return av1 ? "qsvav1enc" : "qsvh264enc";
    default: return av1 ? "mfav1enc" : "mfh264enc";
  }
}

bool is_svt(const media::VideoPipeline& pipeline) {
  return std::holds_alternative<media::VideoPipeline::SvtAv1>(pipeline.form);
}

}  // namespace

// For example, 30 fps gives a key frame every 90 frames. Zero fps gives 1. The product is computed
// in 64 bits and clamped, so a huge fps cannot wrap.
std::uint32_t gop_for(std::uint32_t fps) {
  if (fps == 0) return 1;
  const std::uint64_t gop = static_cast<std::uint64_t>(fps) * 3;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(gop, std::numeric_limits<std::uint32_t>::max()));
}

std::string_view encoder_element(const media::VideoPipeline& pipeline) {
  return form_element(is_svt(pipeline), pipeline.codec(), pipeline.handle().encoder);
}

std::string_view encoder_props(const media::VideoPipeline& pipeline) {
  // These strings are only reported in the encode_ok telemetry; the encoder's own settings come
  // from EncodeSettings.
  if (is_svt(pipeline)) return "rtc=1,preset=13,rc=2(cbr),pred-struct=1(low-delay),lookahead=0,irefresh-type=2(idr)";
  return "low-latency=true,rc=cbr,bframes=0,cabac=true,profile=main";
}

// Reads a fingerprint of the form "encode_key:sps:" plus six hex digits. The top byte is taken as
// the H.264 profile_idc and the middle byte as the constraint flags; the low byte is ignored. For
// "encode_key:sps:42c01f", the profile is 0x42 (66) and the constraints are 0xc0, so set1 is on
// and the fingerprint is not suspect. A missing SPS, a wrong length, non-hex digits or any other
// profile all count as suspect.
bool sps_profile_suspect(std::string_view fingerprint) {
  constexpr std::string_view prefix = "encode_key:sps:";
  if (fingerprint == "encode_key:nosps") return true;
  if (!fingerprint.starts_with(prefix)) return false;
  // Exactly six digits are required, which also keeps the parsed value within 24 bits.
  if (fingerprint.size() != prefix.size() + 6) return true;
  const auto digits = fingerprint.substr(prefix.size());
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc{} || end != digits.data() + digits.size()) return true;
  const std::uint32_t profile = (value >> 16) & 0xff;
  const std::uint32_t constraints = (value >> 8) & 0xff;
  const bool set0 = (constraints & 0x80) != 0;
  const bool set1 = (constraints & 0x40) != 0;
  switch (profile) {
    case 66: return !set1;
    case 77: return !set0;
    // Profile 88 passes only with both constraint_set0 and constraint_set1.
    case 88: return !(set0 && set1);
    default: return true;
  }
}

PipelineControl::PipelineControl(PipelineStarts starts, std::shared_ptr<MediaOutputs> outputs,
                                 std::shared_ptr<ViewerFeedback> feedback)
    : starts_(std::make_shared<const PipelineStarts>(std::move(starts))),
      outputs_(std::move(outputs)),
      feedback_(std::move(feedback)) {}

void PipelineControl::reset_rtp_timestamps() const {
  // The timestamps are zeroed on every viewer's output, so the packets of a new pipeline start at
  // zero for all of them.
  for (const auto& out : *outputs_->video_outs.snapshot()) out->rtp_timestamp = 0;
}

boost::asio::awaitable<void> PipelineControl::start_video(Engine& engine) {
  begin_video(engine);
  co_return;
}

void PipelineControl::begin_video(Engine& engine) {
  // The shared current_generation lets spawned tasks holding an older generation see that they are
  // stale; the engine's own counter is what on_capture_result compares against.
  const std::uint64_t generation = ++engine.video_generation;
  engine.current_generation->store(generation);
  reset_rtp_timestamps();
  // video_starting stays true until the result of this generation comes back. Meanwhile apply_abr
  // parks bitrate changes in pending_kbps instead of starting again.
  engine.video_starting = true;
  const std::uint32_t kbps = engine.target_kbps;
  engine.encoder_kbps = kbps;
  engine.abr.applied_kbps = kbps;
  engine.abr.current_kbps = kbps;
  boost::asio::co_spawn(engine.executor,
                        capture_task(starts_, engine.blocking, engine.probe,
                                     encode_settings(engine.capture_target, engine, kbps, !zero_copy_disabled_),
                                     engine.links.events, engine.links.capture_tx, generation),
                        boost::asio::detached);
}

boost::asio::awaitable<void> PipelineControl::stop_video(Engine& engine) {
  // video_ is emptied before the await, so nothing else in the loop sees a pipeline that is being
  // stopped.
  auto pipeline = std::exchange(video_, std::nullopt);
  if (!pipeline) co_return;
  co_await starts_->stop_video(engine.blocking, *pipeline);
}

boost::asio::awaitable<void> PipelineControl::switch_capture(Engine& engine, media::CaptureTarget target) {
  // A change while the signal is off, or to the target already in use, starts nothing. Otherwise
  // the new start replaces the running pipeline once its result arrives.
  if (engine.signal_state == SignalState::Off) co_return;
  if (target == engine.capture_target) co_return;
  engine.capture_target = target;
  engine.emit(EngineEvent::Log{"trocando a captura…"});
  begin_video(engine);
  co_return;
}

void PipelineControl::apply_abr(Engine& engine, std::uint32_t kbps, bool restart_allowed) {
  const std::uint32_t previous = std::exchange(engine.target_kbps, kbps);
  const bool live = engine.signal_state != SignalState::Off;
  // A retarget in place needs a changed rate, a live signal, no start in flight and a running
  // pipeline. For example, 4000 → 2500 kbps while streaming only stores the new rate in the
  // encoder's bitrate cell; no restart happens.
  const bool in_place = kbps != previous && live && !engine.video_starting && video_.has_value();
  std::string_view suffix = restart_allowed ? "" : " hold encoder";
  if (in_place) {
    video_->bitrate()->store(std::max<std::uint32_t>(kbps, 100));
    engine.encoder_kbps = kbps;
    engine.abr.applied_kbps = kbps;
    engine.abr.current_kbps = kbps;
    suffix = " retarget";
  }
  engine.emit(
      EngineEvent::Log{fmt::format("abr {} → {} kbps (cap {}){}", previous, kbps, engine.abr.max_kbps, suffix)});
  engine.emit(EngineEvent::Bitrate{kbps, engine.abr.max_kbps});
  if (kbps != previous) {
    const std::string_view mode = in_place ? "retarget" : restart_allowed ? "respawn" : "hold";
    engine.telemetry("abr", "abr",
                     fmt::format("{}k -> {}k cap={}k viewers={} {}", previous, kbps, engine.abr.max_kbps,
                                 engine.connected_viewers(), mode));
  }
  // The rest handles a changed rate that could not be retargeted: with restarts allowed, the rate
  // is either parked for the start in flight or applied by a new start.
  if (in_place || !restart_allowed || !live) return;
  if (engine.video_starting) {
    engine.pending_kbps = kbps;
    return;
  }
  begin_video(engine);
}

void PipelineControl::force_idr(Engine& engine, std::string_view peer) {
  const auto now = engine.now();
  // Key-frame requests from every viewer share one limit of one per second. The time is recorded
  // only when a request was actually stored, so a request with no pipeline does not start the
  // wait.
  if (last_forced_idr_ && now - *last_forced_idr_ < std::chrono::seconds(1)) return;
  if (!video_) return;
  video_->keyframe_request()->store(true);
  last_forced_idr_ = now;
  engine.telemetry("pli", "pli:idr", fmt::format("forced idr for {}", peer));
}

boost::asio::awaitable<void> PipelineControl::stop_audio_pipeline(Engine& engine) {
  auto audio = std::exchange(audio_, std::nullopt);
  if (!audio) co_return;
  // The stop may wait for the external capture program: on the pool, bounded.
  auto pipeline = std::make_shared<media::AudioPipeline>(std::move(*audio));
  // The job is made before the co_await: g++ 12 destroys the captures of a
  // lambda temporary inside a co_await expression twice.
  auto stop = base::run_blocking(engine.blocking,
                                 [pipeline, limit = starts_->audio_stop_limit] { return pipeline->stop(limit); });
  co_await std::move(stop);
}

boost::asio::awaitable<void> PipelineControl::start_audio(Engine& engine) {
  // Any running sound is stopped first, so a second start never leaves two capture pipelines
  // running.
  co_await stop_audio_pipeline(engine);
  const bool disabled = starts_->audio_disabled ? starts_->audio_disabled() : false;
  if (disabled) {
    engine.emit(EngineEvent::Log{"audio disabled (VELTO_NO_AUDIO)"});
    engine.emit(EngineEvent::Audio{false});
    co_return;
  }
  auto start = base::run_blocking(
      engine.blocking, [starts = starts_, exclude = engine.exclude_discord] { return starts->start_audio(exclude); });
  auto started = co_await std::move(start);
  // An empty result from the blocking job is treated as a failed start with its own message, so
  // the failure path below handles both cases.
  if (!started) started.emplace(std::unexpected(media::MediaError::message("audio start abandoned")));
  if (!*started) {
    const std::string text = started->error().message();
    engine.telemetry("audio_fail", "audio_fail", text);
    engine.emit(EngineEvent::Log{fmt::format("audio off ({})", text)});
    engine.emit(EngineEvent::Audio{false});
    co_return;
  }
  auto& pipeline = **started;
  engine.emit(EngineEvent::Log{fmt::format("audio started {}", pipeline.source())});
  engine.emit(EngineEvent::Audio{true});
  // The sender task is spawned only when the pipeline hands over its packet stream. The pipeline
  // is kept either way, so stop_audio can still stop it.
  if (auto packets = pipeline.take_packets()) {
    boost::asio::co_spawn(engine.executor, audio_sender(std::move(*packets), outputs_), boost::asio::detached);
  }
  audio_.emplace(std::move(pipeline));
}

boost::asio::awaitable<void> PipelineControl::stop_audio(Engine& engine) { co_await stop_audio_pipeline(engine); }

void PipelineControl::spawn_encode_tasks(Engine& engine, std::uint64_t generation, media::UnitReceiver units,
                                         media::VideoCodec codec, media::SharedWindowGap window_gap) {
  // The same cells are shared by the stall watchdog, the window-gap task and the encode loop of
  // this generation.
  PipelineCells cells;
  boost::asio::co_spawn(engine.executor,
                        stall_watchdog_task(cells, engine.links.report_tx, generation, engine.scheduler),
                        boost::asio::detached);
  if (window_gap) {
    boost::asio::co_spawn(engine.executor,
                          window_gap_task(std::move(window_gap), cells, engine.links.events, engine.current_generation,
                                          generation, engine.scheduler),
                          boost::asio::detached);
  }
  EncodeLoopInputs inputs(std::move(units), outputs_, engine.links.events, engine.links.report_tx);
  inputs.current_generation = engine.current_generation;
  inputs.generation = generation;
  inputs.cells = cells;
  inputs.skip_param_scan = skip_param_scan_for(codec);
  inputs.scheduler = engine.scheduler;
  boost::asio::co_spawn(engine.executor, encode_loop_task(std::move(inputs)), boost::asio::detached);
}

boost::asio::awaitable<void> PipelineControl::on_capture_result(Engine& engine, CaptureResult result) {
  // A result for an older generation, or one that arrives after the signal was turned off, is
  // never installed; its pipeline is stopped here because nothing else holds it. video_starting is
  // cleared only for the current generation, because a newer start is still in flight otherwise.
  const bool current = result.generation == engine.video_generation;
  if (!current || engine.signal_state == SignalState::Off) {
    if (current) engine.video_starting = false;
    if (result.pipeline) co_await starts_->stop_video(engine.blocking, *result.pipeline);
    co_return;
  }
  if (!result.pipeline) {
    engine.video_starting = false;
    engine.telemetry("encode_fail", "encode_fail", result.pipeline.error());
    engine.emit(EngineEvent::Error{result.pipeline.error()});
    co_return;
  }
  // The previous pipeline is stopped before the new one is installed, so only one pipeline feeds
  // the viewers.
  co_await stop_video(engine);
  auto& pipeline = *result.pipeline;
  const auto& handle = pipeline.handle();
  engine.emit(EngineEvent::Log{fmt::format("encode started {} {} / {}", media::name(handle.encoder),
                                           media::name(handle.codec), media::name(handle.capture))});
  if (!engine.use_test_source && handle.capture == media::CaptureBackend::TestSrc) {
    engine.telemetry("capture_fail", "capture_fail:testsrc", "fell back to testsrc");
  }
  const auto start_text =
      fmt::format("{} {} {} {} {}x{}@{} {}k gop={} props={}", media::name(handle.encoder), media::name(handle.codec),
                  media::name(handle.capture), encoder_element(pipeline), engine.width, engine.height, engine.fps,
                  engine.encoder_kbps, gop_for(engine.fps), encoder_props(pipeline));
  engine.telemetry("encode_ok", engine.encoder_started ? "encode_ok:respawn" : "encode_ok", start_text);
  engine.encoder_started = true;
  engine.telemetry("encode_args", "encode_args", pipeline.description());

  const media::VideoCodec codec = pipeline.codec();
  auto units = pipeline.take_units();
  video_.emplace(std::move(pipeline));
  engine.video_starting = false;
  // Timestamps restart at zero and a key frame is requested, so every viewer can start decoding
  // the new pipeline at once.
  reset_rtp_timestamps();
  video_->keyframe_request()->store(true);
  if (units) spawn_encode_tasks(engine, result.generation, std::move(*units), codec, video_->handle().window_gap);
  // A start that fell back to another road can encode another codec than the
  // session negotiated (AV1 on a machine without an H.264 transform): the
  // viewers are offered what is really sent.
  if (auto adopted = co_await engine.adopt_pipeline_codec(codec); !adopted) {
    base::log::warn(kPipelineTarget, "codec switch: {}", adopted.error().text());
  }

  // A rate parked while this start ran is applied now, unless it equals the rate the encoder
  // started with. A restart is allowed only when the parked rate is lower than the rate this start
  // began with.
  if (auto pending = std::exchange(engine.pending_kbps, std::nullopt); pending && *pending != engine.encoder_kbps) {
    apply_abr(engine, *pending, *pending < engine.abr.applied_kbps);
  }
}

std::string PipelineControl::encoder_report_detail(std::string_view code, std::string detail) const {
  // Statistics are appended only when a pipeline is running and the code starts with "encode_" or
  // is "rtp_fail"; every other detail is returned unchanged.
  if (!video_ || !(code.starts_with("encode_") || code == "rtp_fail")) return detail;
  detail += " | ";
  detail += media::format_encoder_stats(video_->stats());
  if (code != "encode_key") {
    if (auto status = video_->status_text(); !status.empty()) {
      detail += " | ";
      detail += status;
    }
  }
  return detail;
}

void PipelineControl::restart_encoder(Engine& engine, bool no_frames) {
  if (engine.signal_state == SignalState::Off) return;
  // Zero-copy capture is switched off for the rest of the engine's life after it ends with no
  // frames, so this and every later start use the download path.
  if (no_frames && !zero_copy_disabled_ && video_ && video_->handle().dxgi) {
    zero_copy_disabled_ = true;
    engine.telemetry("encode_restart", "encode_restart:no_gpu",
                     "zero-copy produced no frames; taking the download path");
  }
  const auto now = engine.now();
  // Restarts within 60 s of the previous one count up, while a later restart resets the count to
  // 1. For example, restarts at 0, 10, 20, 30 and 40 s reach count 5, and the one at 50 s sees 5
  // earlier ones and gives up with the count at 6.
  const bool quick = last_restart_ && now - *last_restart_ < kRestartWindow;
  const std::uint32_t before = restart_count_;
  restart_count_ = quick ? restart_count_ + 1 : 1;
  last_restart_ = now;
  if (quick && before >= kMaxQuickRestarts) {
    engine.telemetry("encode_fail", "encode_fail:restart_loop",
                     fmt::format("{} restarts within {}s", restart_count_, kRestartWindow.count()));
    engine.emit(EngineEvent::Error{"a captura da tela caiu várias vezes seguidas"});
    return;
  }
  engine.telemetry("encode_restart", "encode_restart", fmt::format("attempt {}", restart_count_));
  engine.emit(EngineEvent::Log{"a captura caiu; reiniciando o encoder"});
  begin_video(engine);
}

boost::asio::awaitable<void> PipelineControl::on_pipeline_report(Engine& engine, PipelineReport report) {
  // Every report reaches telemetry, including reports from stale generations; only the actions
  // below are limited to the current generation.
  const auto detail = encoder_report_detail(report.code, std::move(report.detail));
  engine.telemetry(report.code, report.fingerprint, detail);
  const bool current = report.generation == engine.video_generation;
  if (report.code == "encode_end" && current) {
    restart_encoder(engine, report.fingerprint == "encode_end:no_frames");
  }
  // The SPS warning is limited to the current generation's first key frame, with H.264 on a
  // hardware encoder. A suspect fingerprint whose profile byte is 4d (77) is not logged.
  if (report.code == "encode_key" && current && engine.codec == media::VideoCodec::H264 && !engine.force_software &&
      sps_profile_suspect(report.fingerprint) &&
      !(report.fingerprint.size() > 16 && report.fingerprint.starts_with("encode_key:sps:4d"))) {
    engine.emit(EngineEvent::Log{fmt::format(
        "H.264 SPS {} is outside expected Main/Constrained Baseline profile; some viewers may not decode this stream",
        report.fingerprint)});
  }
  co_return;
}

boost::asio::awaitable<void> PipelineControl::on_peer_feedback(Engine& engine, PeerHint hint) {
  // Without a feedback receiver, viewer hints and rebalancing are dropped.
  if (feedback_) co_await feedback_->on_peer_feedback(engine, std::move(hint));
}

boost::asio::awaitable<void> PipelineControl::rebalance_viewers(Engine& engine) {
  if (feedback_) co_await feedback_->rebalance_viewers(engine);
}

}  // namespace velto::rtc::engine
