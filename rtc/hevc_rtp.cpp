/*
 * Cuts an H.265 access unit, given as an Annex B byte stream, into RTP payloads. Each NAL unit
 * that the start-code splitter finds either goes whole, when it fits the limit, or as a run of
 * fragmentation units built from its two-byte header. Every payload is a shared, immutable buffer,
 * so several senders can reuse one cut. The marker flag goes on the very last payload only.
 */
#include "rtc/hevc_rtp.hpp"

#include <algorithm>

#include "base/annexb.hpp"

namespace velto::rtc {
namespace {

// RFC 7798 4.4.3: fragmentation unit, PayloadHdr Type 49.
constexpr std::uint8_t kFuType = 49;

}  // namespace

std::vector<HevcPayload> hevc_packetize(std::span<const std::byte> data, std::size_t max_payload) {
  std::vector<HevcPayload> out;
  // With a limit of at least 16, piece_max (limit - 3) stays 13 or more, so the fragment loop
  // always advances.
  const std::size_t limit = max_payload >= 17 ? max_payload : 16;
  for (const auto& unit : base::split_annexb(data)) {
    const auto nal = data.subspan(unit.offset, unit.size);
    // A unit shorter than two bytes has no complete NAL header and yields no payload.
    if (nal.size() < 2) continue;
    if (nal.size() <= limit) {
      out.push_back({std::make_shared<const std::vector<std::byte>>(nal.begin(), nal.end()), false});
      continue;
    }
    const auto h0 = std::to_integer<std::uint8_t>(nal[0]);
    const auto type = static_cast<std::uint8_t>((h0 >> 1) & 0x3f);
    // F and the LayerId high bit stay; Type becomes 49.
    const auto payload_hdr0 = std::byte((h0 & 0x81) | (kFuType << 1));
    const auto rest = nal.subspan(2);
    // Example: with limit 1188 a piece holds 1185 bytes. A 3000-byte NAL leaves 2998 bytes after
    // its header, which go as pieces of 1185, 1185 and 628 bytes; the first piece carries the
    // start bit 0x80 and the last carries the end bit 0x40.
    const std::size_t piece_max = limit - 3;
    for (std::size_t at = 0; at < rest.size(); at += piece_max) {
      const auto piece = rest.subspan(at, std::min(piece_max, rest.size() - at));
      const bool first = at == 0;
      const bool last = at + piece.size() == rest.size();
      std::vector<std::byte> bytes;
      bytes.reserve(3 + piece.size());
      bytes.push_back(payload_hdr0);
      // The second header byte (the rest of LayerId, and TID) is copied unchanged.
      bytes.push_back(nal[1]);
      bytes.push_back(std::byte(type | (first ? 0x80 : 0) | (last ? 0x40 : 0)));
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      out.push_back({std::make_shared<const std::vector<std::byte>>(std::move(bytes)), false});
    }
  }
  // The marker ends the whole access unit, not each NAL unit.
  if (!out.empty()) out.back().marker = true;
  return out;
}

}  // namespace velto::rtc
