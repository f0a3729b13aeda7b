#pragma once
// Full intra request (RFC 5104 4.3.1): payload-specific feedback, FMT 4.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

struct FirEntry {
  std::uint32_t ssrc = 0;            // the media sender asked for a key frame
  std::uint8_t sequence_number = 0;  // a new number means a new request
  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};

struct Fir {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;  // RFC 5104: SHALL be 0; not checked
  std::vector<FirEntry> entries;

  static constexpr std::uint8_t kFormat = 4;
  static std::expected<Fir, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const Fir&, const Fir&) = default;
};

}  // namespace velto::webrtc::rtcp
