/*
 * Reads and writes generic NACKs and converts between their items and plain sequence numbers.
 * parse and serialize map two SSRCs plus 4-byte PID/BLP items. sequence_numbers expands the items
 * into lost numbers, and items_for packs a list of lost numbers into items.
 */
#include "webrtc/rtcp/nack.hpp"

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<GenericNack, base::Error> GenericNack::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kRtpFeedback, "nack");
  if (!body) return std::unexpected(body.error());
  if ((wire::u8(packet, 0) & 0x1f) != kFormat) return rtcp_error("nack", "not format 1");
  // The body is two SSRCs, then whole 4-byte items; a packet with zero items is accepted.
  if (body->size() < 8 || (body->size() - 8) % 4 != 0) return rtcp_error("nack", "bad feedback length");
  GenericNack n;
  n.sender_ssrc = wire::u32(*body, 0);
  n.media_ssrc = wire::u32(*body, 4);
  for (std::size_t at = 8; at < body->size(); at += 4)
    n.items.push_back({wire::u16(*body, at), wire::u16(*body, at + 2)});
  return n;
}

void GenericNack::serialize(std::vector<std::byte>& out) const {
  const auto start = begin_packet(out, kFormat, kRtpFeedback);
  wire::Writer w(out);
  w.u32(sender_ssrc);
  w.u32(media_ssrc);
  for (const auto& item : items) {
    w.u16(item.packet_id);
    w.u16(item.lost_bitmask);
  }
  end_packet(out, start);
}

std::vector<std::uint16_t> GenericNack::sequence_numbers() const {
  std::vector<std::uint16_t> out;
  for (const auto& item : items) {
    out.push_back(item.packet_id);
    for (int bit = 0; bit < 16; ++bit) {
      // The uint16 cast wraps: PID 65535 with bit 0 set yields 0.
      if (item.lost_bitmask & (1u << bit)) out.push_back(static_cast<std::uint16_t>(item.packet_id + bit + 1));
    }
  }
  return out;
}

std::vector<NackItem> GenericNack::items_for(std::span<const std::uint16_t> lost) {
  std::vector<NackItem> items;
  for (const auto seq : lost) {
    if (!items.empty()) {
      // The delta is measured from the current item's PID modulo 65536, not from the previous
      // number. For 100, 101, 117, 118 this gives items {100, 0x0001} and {117, 0x0001}, since 117
      // is 17 past 100.
      const auto delta = static_cast<std::uint16_t>(seq - items.back().packet_id);
      if (delta >= 1 && delta <= 16) {
        items.back().lost_bitmask |= static_cast<std::uint16_t>(1u << (delta - 1));
        continue;
      }
    }
    // A repeat (delta 0), a backward step (delta wraps high) or a gap over 16 starts a new item.
    items.push_back({seq, 0});
  }
  return items;
}

std::string GenericNack::debug() const {
  std::string out =
      fmt::format("GenericNack {{ sender_ssrc: {:#010x}, media_ssrc: {:#010x}, items: [", sender_ssrc, media_ssrc);
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("{}{{ pid: {}, blp: {:#06x} }}", i ? ", " : "", items[i].packet_id, items[i].lost_bitmask);
  }
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
