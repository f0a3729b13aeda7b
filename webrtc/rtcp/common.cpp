/*
 * Frames RTCP packets for the message parsers and writers. read_header decodes and bounds-checks
 * the 4-byte common header. packet_body builds on it to check type, exact length and padding, then
 * hands back the body. begin_packet writes a header with a zero length field, and end_packet fills
 * that field once the body is appended, so the two must bracket each serialize.
 */
#include "webrtc/rtcp/common.hpp"

#include <cassert>

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::unexpected<base::Error> rtcp_error(std::string_view name, std::string_view what) {
  return std::unexpected(base::Error(fmt::format("rtcp: {}: {}", name, what)));
}

std::expected<RtcpHeader, base::Error> read_header(std::span<const std::byte> b) {
  if (b.size() < 4) return rtcp_error("header", "shorter than 4 bytes");
  const auto b0 = wire::u8(b, 0);
  if ((b0 >> 6) != 2) return rtcp_error("header", "version is not 2");
  RtcpHeader h;
  h.padding = (b0 & 0x20) != 0;
  h.count = b0 & 0x1f;
  h.packet_type = wire::u8(b, 1);
  // The length field counts 32-bit words minus one, so a field of 2 means a 12-byte packet.
  h.size = (std::size_t{wire::u16(b, 2)} + 1) * 4;
  if (h.size > b.size()) {
    return rtcp_error("header", fmt::format("length {} past the {} bytes left", h.size, b.size()));
  }
  return h;
}

std::expected<std::span<const std::byte>, base::Error> packet_body(std::span<const std::byte> packet,
                                                                   std::uint8_t packet_type, std::string_view name) {
  auto h = read_header(packet);
  if (!h) return std::unexpected(h.error());
  if (h->packet_type != packet_type) return rtcp_error(name, fmt::format("packet type {}", h->packet_type));
  if (h->size != packet.size()) return rtcp_error(name, "length field does not match the packet");
  std::size_t end = packet.size();
  if (h->padding) {
    // RFC 3550 6.4.1: the last octet counts the padding, itself included.
    const auto pad = wire::u8(packet, packet.size() - 1);
    // A padding count of zero, or one reaching into the header, is refused; a body of zero bytes
    // can result and is returned as is.
    if (pad == 0 || pad > packet.size() - 4) return rtcp_error(name, "bad padding count");
    end -= pad;
  }
  return packet.subspan(4, end - 4);
}

std::size_t begin_packet(std::vector<std::byte>& out, std::uint8_t count, std::uint8_t packet_type) {
  assert(count < 32);
  const auto start = out.size();
  wire::Writer w(out);
  // 0x80 puts version 2 in the top two bits with the padding bit clear.
  w.u8(static_cast<std::uint8_t>(0x80 | count));
  w.u8(packet_type);
  w.u16(0);
  return start;
}

void end_packet(std::vector<std::byte>& out, std::size_t start) {
  // Every packet of ours is a whole number of 32-bit words by construction.
  assert((out.size() - start) % 4 == 0);
  const auto words = (out.size() - start) / 4 - 1;
  wire::put_u16(out, start + 2, static_cast<std::uint16_t>(words));
}

}  // namespace velto::webrtc::rtcp
