/*
 * Reads and writes PLI feedback, whose body is just the sender and media SSRCs; parse ignores any
 * bytes after them.
 */
#include "webrtc/rtcp/pli.hpp"

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<Pli, base::Error> Pli::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kPayloadFeedback, "pli");
  if (!body) return std::unexpected(body.error());
  if ((wire::u8(packet, 0) & 0x1f) != kFormat) return rtcp_error("pli", "not format 1");
  // RFC 4585 6.3.1: no feedback control information.
  if (body->size() < 8) return rtcp_error("pli", "shorter than its two ssrcs");
  return Pli{wire::u32(*body, 0), wire::u32(*body, 4)};
}

void Pli::serialize(std::vector<std::byte>& out) const {
  const auto start = begin_packet(out, kFormat, kPayloadFeedback);
  wire::Writer w(out);
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
  // The packet is always 12 bytes, so end_packet writes 12 / 4 - 1 = 2 into the length field.
  end_packet(out, start);
}

std::string Pli::debug() const {
  return fmt::format("Pli {{ sender_ssrc: {:#010x}, media_ssrc: {:#010x} }}", sender_ssrc, media_ssrc);
}

}  // namespace velto::webrtc::rtcp
