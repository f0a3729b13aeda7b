#include "media/video_pipeline.hpp"

#include "base/log.hpp"
#include "platform/heap.hpp"

namespace velto::media {

EncoderHandle& VideoPipeline::handle() {
  if (auto* mf = std::get_if<MediaFoundation>(&form)) return *mf;
  return std::get<SvtAv1>(form).encoder;
}

const EncoderHandle& VideoPipeline::handle() const {
  if (const auto* mf = std::get_if<MediaFoundation>(&form)) return *mf;
  return std::get<SvtAv1>(form).encoder;
}

std::optional<UnitReceiver> VideoPipeline::take_units() {
  auto& slot = std::visit([](auto& f) -> std::optional<UnitReceiver>& { return f.units; }, form);
  return std::exchange(slot, std::nullopt);
}

EncoderStats VideoPipeline::stats(const base::Clock& clock) const {
  const auto& h = handle();
  const std::uint64_t frames = h.frames ? h.frames->load(std::memory_order_relaxed) : 0;
  const std::uint64_t bytes = h.bytes ? h.bytes->load(std::memory_order_relaxed) : 0;
  return compute_encoder_stats(frames, bytes, h.started_at, clock.now(), h.fps);
}

std::string VideoPipeline::status_text() const {
  const auto& status = handle().status;
  if (!status) return {};
  std::lock_guard lock(status->mutex);
  return status->value;
}

namespace {

constexpr std::string_view kTarget = "velto_media::winenc";

void drop_sender(const SharedUnitSender& unit_sender) {
  if (!unit_sender) return;
  std::lock_guard lock(unit_sender->mutex);
  unit_sender->value.reset();
}

// True when the thread was there and has ended.
bool join_or_leave(base::JoinHandle& thread, std::string_view name, std::chrono::steady_clock::time_point deadline) {
  if (!thread.joinable()) return false;
  if (join_until(thread, deadline)) return true;
  base::log::warn(kTarget, "{} did not end in time; left running", name);
  return false;
}

}  // namespace

PipelineStop begin_stop(VideoPipeline::SvtAv1& pipeline) {
  PipelineStop stop;
  if (pipeline.capture_stop) pipeline.capture_stop->store(true);
  stop.capture_worker = std::move(pipeline.capture_worker);
  stop.encoder_stop = pipeline.encoder.stop;
  stop.unit_sender = pipeline.encoder.unit_sender;
  stop.worker = std::move(pipeline.encoder.worker);
  stop.worker_name = "the SVT-AV1 encoder thread";
  return stop;
}

PipelineStop begin_stop(VideoPipeline& pipeline) {
  if (auto* svt = std::get_if<VideoPipeline::SvtAv1>(&pipeline.form)) return begin_stop(*svt);
  auto& mf = std::get<VideoPipeline::MediaFoundation>(pipeline.form);
  if (mf.stop) mf.stop->store(true);
  // The encoder thread finds the sender gone at its next send.
  drop_sender(mf.unit_sender);
  PipelineStop stop;
  stop.worker = std::move(mf.worker);
  stop.worker_name = "velto-win-mf";
  return stop;
}

void finish_stop(PipelineStop stop, std::chrono::steady_clock::time_point deadline) {
  bool ended = join_or_leave(stop.capture_worker, "velto-win-sck-svt", deadline);
  // Only now: the capture thread may still have been handing pictures over.
  if (stop.encoder_stop) stop.encoder_stop->store(true);
  drop_sender(stop.unit_sender);
  ended = join_or_leave(stop.worker, stop.worker_name, deadline) || ended;
  // The encoder and its pictures were freed as its thread ended (an
  // SVT-AV1 encoder's instances some hundreds of megabytes): left in the
  // heap, they would stay in the working set, and the next pipeline's
  // threads would mostly take fresh memory beside them.
  if (ended) platform::release_free_heap();
}

}  // namespace velto::media
