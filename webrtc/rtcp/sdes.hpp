/*
 * Declares the RTCP source description: chunks that pair an SSRC with typed text items. parse()
 * builds one from a whole RTCP packet, serialize() appends its wire form to a buffer, and debug()
 * renders it as text.
 */
#pragma once
// RTCP source description (RFC 3550 6.5).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"

namespace velto::webrtc::rtcp {

// The SDES item type value that RFC 3550 assigns to CNAME.
inline constexpr std::uint8_t kSdesCname = 1;

struct SdesItem {
  std::uint8_t type = kSdesCname;  // 1..255
  std::string text;                // at most 255 bytes
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};

struct Sdes {
  std::vector<SdesChunk> chunks;  // at most 31

  static std::expected<Sdes, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const Sdes&, const Sdes&) = default;
};

}  // namespace velto::webrtc::rtcp
