#include "webrtc/rtp/send_history.hpp"

#include <algorithm>
#include <bit>

namespace velto::webrtc::rtp {

SendHistory::SendHistory(std::size_t capacity)
    : capacity_(std::bit_ceil(std::clamp<std::size_t>(capacity, 16, 32768))) {}

void SendHistory::store(std::uint16_t seq, std::span<const std::byte> packet) {
  if (slots_.empty()) slots_.resize(capacity_);
  auto& slot = slots_[seq & (slots_.size() - 1)];
  slot.used = true;
  slot.sequence_number = seq;
  // A slot that must grow takes room for the longest packet of the stream
  // so far: packets of one stream differ in size, and a buffer grown only to
  // the size it last held would be freed and made again whenever a longer
  // one came, where a stream's longest packets are its usual ones.
  longest_ = std::max(longest_, packet.size());
  if (slot.bytes.capacity() < packet.size()) slot.bytes.reserve(longest_);
  slot.bytes.assign(packet.begin(), packet.end());
  // "Newer" in RFC 1982 serial arithmetic: less than half the space ahead.
  if (!newest_ || static_cast<std::uint16_t>(seq - *newest_) < 0x8000) newest_ = seq;
}

std::optional<std::size_t> SendHistory::index_of(std::uint16_t seq) const {
  if (!newest_) return std::nullopt;
  const auto behind = static_cast<std::uint16_t>(*newest_ - seq);
  if (behind >= slots_.size()) return std::nullopt;
  const auto index = seq & (slots_.size() - 1);
  const auto& slot = slots_[index];
  if (!slot.used || slot.sequence_number != seq) return std::nullopt;
  return index;
}

std::optional<std::span<const std::byte>> SendHistory::find(std::uint16_t seq) const {
  const auto index = index_of(seq);
  if (!index) return std::nullopt;
  return std::span<const std::byte>(slots_[*index].bytes);
}

void SendHistory::clear() {
  for (auto& slot : slots_) slot.used = false;
  newest_.reset();
}

}  // namespace velto::webrtc::rtp
