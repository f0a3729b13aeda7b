/*
 * Converts one RTCP BYE packet to and from a Bye. parse checks the frame through packet_body, then
 * reads as many SSRCs as the header count names, then an optional length-prefixed reason.
 * serialize writes the same layout back, capped at 31 SSRCs and 255 reason bytes, and zero-pads it
 * to a 32-bit word.
 */
#include "webrtc/rtcp/bye.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<Bye, base::Error> Bye::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kBye, "bye");
  if (!body) return std::unexpected(body.error());
  const std::size_t count = wire::u8(packet, 0) & 0x1fu;
  // Each SSRC takes 4 bytes, so a count of 3 needs at least 12 body bytes.
  if (body->size() < 4 * count) return rtcp_error("bye", "ssrc list cut short");
  Bye bye;
  for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(wire::u32(*body, 4 * i));
  const auto rest = body->subspan(4 * count);
  // Anything after the SSRC list is read as the reason: one length octet, then that many bytes of
  // text.
  if (!rest.empty()) {
    const std::size_t len = wire::u8(rest, 0);
    if (1 + len > rest.size()) return rtcp_error("bye", "reason past the packet");
    bye.reason = std::string(reinterpret_cast<const char*>(rest.data() + 1), len);
  }
  return bye;
}

void Bye::serialize(std::vector<std::byte>& out) const {
  const auto n = std::min<std::size_t>(ssrcs.size(), 31);
  const auto start = begin_packet(out, static_cast<std::uint8_t>(n), kBye);
  wire::Writer w(out);
  for (std::size_t i = 0; i < n; ++i) w.u32(ssrcs[i]);
  if (reason) {
    const auto len = std::min<std::size_t>(reason->size(), 255);
    w.u8(static_cast<std::uint8_t>(len));
    w.bytes(std::as_bytes(std::span(reason->data(), len)));
    while ((out.size() - start) % 4 != 0) w.u8(0);
  }
  end_packet(out, start);
}

std::string Bye::debug() const {
  std::string out = "Bye { ssrcs: [";
  for (std::size_t i = 0; i < ssrcs.size(); ++i) out += fmt::format("{}{:#010x}", i ? ", " : "", ssrcs[i]);
  return out + fmt::format("], reason: {} }}", base::debug_optional_quoted(reason));
}

}  // namespace velto::webrtc::rtcp
