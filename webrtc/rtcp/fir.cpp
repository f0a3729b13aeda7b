/*
 * Reads and writes FIR feedback. The packet holds two SSRCs, then 8-byte entries of target SSRC,
 * sequence number and three reserved bytes, which parse skips and serialize writes as zeros.
 */
#include "webrtc/rtcp/fir.hpp"

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<Fir, base::Error> Fir::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kPayloadFeedback, "fir");
  if (!body) return std::unexpected(body.error());
  if ((wire::u8(packet, 0) & 0x1f) != kFormat) return rtcp_error("fir", "not format 4");
  // The body needs both SSRCs and at least one whole entry, so its size must be 8 + 8n: 16, 24 and
  // so on.
  if (body->size() < 16 || (body->size() - 8) % 8 != 0) return rtcp_error("fir", "bad feedback length");
  Fir fir{wire::u32(*body, 0), wire::u32(*body, 4), {}};
  // Entries start after the two SSRCs, at body offset 8.
  for (std::size_t at = 8; at < body->size(); at += 8)
    fir.entries.push_back({wire::u32(*body, at), wire::u8(*body, at + 4)});
  return fir;
}

void Fir::serialize(std::vector<std::byte>& out) const {
  const auto start = begin_packet(out, kFormat, kPayloadFeedback);
  wire::Writer w(out);
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
  for (const auto& e : entries) {
    w.u32(e.ssrc);
    w.u8(e.sequence_number);
    w.zeros(3);
  }
  end_packet(out, start);
}

std::string Fir::debug() const {
  std::string out =
      fmt::format("Fir {{ sender_ssrc: {:#010x}, media_ssrc: {:#010x}, entries: [", sender_ssrc, media_ssrc);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += fmt::format("{}{{ ssrc: {:#010x}, seq: {} }}", i ? ", " : "", entries[i].ssrc, entries[i].sequence_number);
  }
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
