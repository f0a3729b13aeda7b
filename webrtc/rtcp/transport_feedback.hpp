#pragma once
// Transport-wide congestion control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 3.1): transport
// layer feedback, FMT 15. Says, per transport-wide sequence number, whether
// the packet arrived and when, relative to the previous one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

struct TransportFeedback {
  enum class Status : std::uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2 };

  struct Packet {
    std::uint16_t sequence_number = 0;
    Status status = Status::NotReceived;
    std::int32_t delta = 0;  // receive delta in 250 µs ticks; 0 when not received
    friend bool operator==(const Packet&, const Packet&) = default;
  };

  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<Packet> packets;  // base_sequence onwards, one per status, at most 65535
  // The packet status chunks as read or as encode_chunks() made them;
  // serialize() writes these, so a parsed message is written back unchanged.
  std::vector<std::uint16_t> chunks;

  static constexpr std::uint8_t kFormat = 15;
  static std::expected<TransportFeedback, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  // Fills `chunks` from `packets`: run-length chunks for runs of seven or
  // more equal statuses, else status vectors (one-bit when only "not
  // received"/"small delta" occur, two-bit otherwise).
  void encode_chunks();
  // Arrival time of each received packet in µs from the reference time's
  // origin, in `packets` order; absent for packets not received.
  std::vector<std::optional<std::int64_t>> arrival_times_us() const;

  friend bool operator==(const TransportFeedback&, const TransportFeedback&) = default;
};

}  // namespace velto::webrtc::rtcp
