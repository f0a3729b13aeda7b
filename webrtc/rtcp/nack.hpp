#pragma once
// Generic NACK (RFC 4585 6.2.1): transport layer feedback, FMT 1.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

struct NackItem {
  std::uint16_t packet_id = 0;     // PID: the first lost sequence number
  std::uint16_t lost_bitmask = 0;  // BLP: bit i set means PID+i+1 is lost too
  friend bool operator==(const NackItem&, const NackItem&) = default;
};

struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackItem> items;

  static constexpr std::uint8_t kFormat = 1;
  static std::expected<GenericNack, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  // Every sequence number the items name, in item order (wrapping at 65536).
  std::vector<std::uint16_t> sequence_numbers() const;
  // Items naming exactly `lost`, taken in the given order; a number within
  // 16 after the current item's PID goes into its mask.
  static std::vector<NackItem> items_for(std::span<const std::uint16_t> lost);

  friend bool operator==(const GenericNack&, const GenericNack&) = default;
};

}  // namespace velto::webrtc::rtcp
