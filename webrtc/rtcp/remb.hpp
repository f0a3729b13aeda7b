#pragma once
// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb-03):
// payload-specific feedback, FMT 15, application id "REMB".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

struct Remb {
  std::uint32_t sender_ssrc = 0;
  std::uint64_t bitrate = 0;         // bits per second: mantissa << exponent
  std::vector<std::uint32_t> ssrcs;  // the streams the estimate covers, at most 255

  static constexpr std::uint8_t kFormat = 15;
  static std::expected<Remb, base::Error> parse(std::span<const std::byte> packet);
  // Payload-specific feedback FMT 15 that is no REMB (another application layer feedback).
  static bool is_remb(std::span<const std::byte> packet);
  // Writes the bitrate rounded down to what 18 bits of mantissa can say.
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const Remb&, const Remb&) = default;
};

}  // namespace velto::webrtc::rtcp
