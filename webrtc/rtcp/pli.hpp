/*
 * Holds the two SSRCs of a PLI packet and declares its parse, serialize and debug; equality is
 * memberwise.
 */
#pragma once
// Picture loss indication (RFC 4585 6.3.1): payload-specific feedback, FMT 1.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

struct Pli {
  // The packet's sender; media_ssrc names the stream whose picture was lost.
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  static constexpr std::uint8_t kFormat = 1;
  static std::expected<Pli, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const Pli&, const Pli&) = default;
};

}  // namespace velto::webrtc::rtcp
