/*
 * Holds the SSRCs and optional reason text of one BYE packet; parse reads a packet into it,
 * serialize appends it, and the defaulted equality compares both fields.
 */
#pragma once
// RTCP goodbye (RFC 3550 6.6).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

struct Bye {
  std::vector<std::uint32_t> ssrcs;   // at most 31
  std::optional<std::string> reason;  // at most 255 bytes

  static std::expected<Bye, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const Bye&, const Bye&) = default;
};

}  // namespace velto::webrtc::rtcp
