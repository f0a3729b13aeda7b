#pragma once
// The RTCP common header (RFC 3550 6.1) and what every message file shares.
// Each message's parse() takes exactly one packet, header included, as the
// compound reader cut it out; serialize() appends one packet.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto::webrtc::rtcp {

// RFC 3550 12.1, RFC 4585 6.1
inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kSdes = 202;
inline constexpr std::uint8_t kBye = 203;
inline constexpr std::uint8_t kRtpFeedback = 205;      // transport layer feedback
inline constexpr std::uint8_t kPayloadFeedback = 206;  // payload-specific feedback

struct RtcpHeader {
  bool padding = false;
  std::uint8_t count = 0;  // RC, SC or FMT: the low five bits of the first byte
  std::uint8_t packet_type = 0;
  std::size_t size = 0;  // of the whole packet in bytes, from the length field
};

// Reads the header at the start of `bytes`; checks the version and that the
// packet the length field announces fits in `bytes`.
std::expected<RtcpHeader, base::Error> read_header(std::span<const std::byte> bytes);

// The packet's body after the four header bytes, without its padding, once
// the header is checked to be of `packet_type` and to span `packet` exactly.
std::expected<std::span<const std::byte>, base::Error> packet_body(std::span<const std::byte> packet,
                                                                   std::uint8_t packet_type, std::string_view name);

std::unexpected<base::Error> rtcp_error(std::string_view name, std::string_view what);

// Appends a header whose length field end_packet() fills in; returns its offset.
std::size_t begin_packet(std::vector<std::byte>& out, std::uint8_t count, std::uint8_t packet_type);
void end_packet(std::vector<std::byte>& out, std::size_t start);

}  // namespace velto::webrtc::rtcp
