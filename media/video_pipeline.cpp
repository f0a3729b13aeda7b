#include "media/video_pipeline.hpp"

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

}  // namespace velto::media
