/*
 * Reads and writes REMB feedback, recognised by the four-byte id after the two SSRCs. The bitrate
 * travels as a 6-bit exponent and an 18-bit mantissa. parse shifts them back together, saturating
 * on overflow, and serialize shifts the bitrate down until it fits 18 bits.
 */
#include "webrtc/rtcp/remb.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {
namespace {

constexpr std::byte kRemb[4] = {std::byte{'R'}, std::byte{'E'}, std::byte{'M'}, std::byte{'B'}};

}  // namespace

bool Remb::is_remb(std::span<const std::byte> packet) {
  // Offset 12 is past the 4-byte header and both SSRCs.
  return packet.size() >= 16 && std::equal(std::begin(kRemb), std::end(kRemb), packet.begin() + 12);
}

std::expected<Remb, base::Error> Remb::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kPayloadFeedback, "remb");
  if (!body) return std::unexpected(body.error());
  if ((wire::u8(packet, 0) & 0x1f) != kFormat) return rtcp_error("remb", "not format 15");
  if (body->size() < 16) return rtcp_error("remb", "shorter than its fixed fields");
  if (!std::equal(std::begin(kRemb), std::end(kRemb), body->begin() + 8)) return rtcp_error("remb", "no REMB id");
  Remb r;
  r.sender_ssrc = wire::u32(*body, 0);
  const std::size_t count = wire::u8(*body, 12);
  const std::uint32_t exp = wire::u8(*body, 13) >> 2;
  // Byte 13 holds the exponent in its top six bits; the 18 bits below, with the next two bytes,
  // form the mantissa.
  const std::uint64_t mantissa = wire::u24(*body, 13) & 0x3ffff;
  // An 18-bit mantissa shifted by up to 63 overflows 64 bits: saturate.
  if (mantissa != 0 && exp > 0 && (mantissa >> (64 - std::min(exp, 63u))) != 0) {
    r.bitrate = std::numeric_limits<std::uint64_t>::max();
  } else {
    r.bitrate = mantissa << exp;
  }
  if (body->size() < 16 + 4 * count) return rtcp_error("remb", "ssrc list cut short");
  for (std::size_t i = 0; i < count; ++i) r.ssrcs.push_back(wire::u32(*body, 16 + 4 * i));
  return r;
}

void Remb::serialize(std::vector<std::byte>& out) const {
  const auto start = begin_packet(out, kFormat, kPayloadFeedback);
  wire::Writer w(out);
  w.u32(sender_ssrc);
  w.u32(0);  // media source: unused
  w.bytes(kRemb);
  const auto n = std::min<std::size_t>(ssrcs.size(), 255);
  std::uint64_t mantissa = bitrate;
  std::uint32_t exp = 0;
  // For 1,000,001 (20 bits), two shifts give mantissa 250,000 and exponent 2, losing the low 1.
  // The largest uint64 needs 46 shifts, so the exponent always fits its 6 bits.
  while (mantissa > 0x3ffff) {
    mantissa >>= 1;
    ++exp;
  }
  w.u8(static_cast<std::uint8_t>(n));
  w.u24((exp << 18) | static_cast<std::uint32_t>(mantissa));
  for (std::size_t i = 0; i < n; ++i) w.u32(ssrcs[i]);
  end_packet(out, start);
}

std::string Remb::debug() const {
  std::string out = fmt::format("Remb {{ sender_ssrc: {:#010x}, bitrate: {}, ssrcs: [", sender_ssrc, bitrate);
  for (std::size_t i = 0; i < ssrcs.size(); ++i) out += fmt::format("{}{:#010x}", i ? ", " : "", ssrcs[i]);
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
