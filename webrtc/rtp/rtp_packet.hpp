#pragma once
// The RTP fixed header (RFC 3550 5.1) with RFC 8285 header extensions: read
// in both the one-byte and the two-byte form, written in the one-byte form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velto::webrtc::rtp {

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15
};

struct ExtensionElement {
  std::uint8_t id;                  // 1..14 one-byte form, 1..255 two-byte form
  std::span<const std::byte> data;  // 1..16 bytes in the one-byte form
};

// A parsed packet. Spans point into the bytes given to parse().
struct RtpPacketView {
  RtpHeader header;
  std::uint16_t extension_profile = 0;  // 0 when the X bit is clear
  std::vector<ExtensionElement> extensions;
  std::span<const std::byte> payload;  // without padding
  std::size_t header_size = 0;         // fixed header, CSRCs and extension block
  std::uint8_t padding_size = 0;

  static std::expected<RtpPacketView, base::Error> parse(std::span<const std::byte> bytes);
  std::optional<std::span<const std::byte>> extension(std::uint8_t id) const;
  std::string debug() const;
};

inline constexpr std::size_t kFixedHeaderSize = 12;
// RFC 8285 4.2 and 4.3 profile values.
inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;

// Appends a packet: header, one-byte extension block (padded to 32 bits)
// when `extensions` is not empty, then the payload pieces in order. Every
// element has an id in 1..14 and 1..16 bytes of data; at most 15 CSRCs.
void write_rtp(const RtpHeader& header, std::span<const ExtensionElement> extensions,
               std::span<const std::span<const std::byte>> payload, std::vector<std::byte>& out);

// Overwrites in place the data of the one-byte extension `id` of a written
// packet; false when the packet has no such element of that size.
bool rewrite_extension(std::span<std::byte> packet, std::uint8_t id, std::span<const std::byte> data);

// RFC 5761 4 / RFC 7983: a packet of the RTP/RTCP range whose second byte
// is 192..223 (payload types 64..95 with the marker bit) is RTCP.
bool is_rtcp_packet(std::span<const std::byte> bytes);

}  // namespace velto::webrtc::rtp
