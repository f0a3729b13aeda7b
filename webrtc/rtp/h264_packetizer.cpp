/*
 * Packetizes an H.264 Annex-B access unit in RFC 6184 mode 1. Each NAL unit that fits goes alone
 * into a payload as a slice of the frame. A larger unit is cut into FU-A fragments, each led by
 * two generated bytes. Only the final payload of the last unit carries the marker.
 */
#include <algorithm>

#include "webrtc/rtp/annexb.hpp"
#include "webrtc/rtp/packetizer.hpp"

namespace velto::webrtc::rtp {
namespace {

// RFC 6184 5.8
constexpr std::uint8_t kFuA = 28;

}  // namespace

H264Packetizer::H264Packetizer(std::size_t max_payload) : max_payload_(std::max(max_payload, kMinMaxPayload)) {}

std::expected<PacketizedFrame, base::Error> H264Packetizer::packetize(SharedBytes frame, bool) const {
  if (!frame) return std::unexpected(base::Error("h264: no frame"));
  if (frame.size() > kMaxFrameSize) return std::unexpected(base::Error("h264: frame too large"));
  const std::span<const std::byte> data = frame.span();
  const auto units = split_annexb(data);
  PacketizedFrame out(frame);
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto& unit = units[u];
    const bool last_unit = u + 1 == units.size();
    if (unit.size <= max_payload_) {
      out.begin_payload();
      out.add_frame_slice(unit.offset, unit.size);
      out.end_payload(last_unit);
      continue;
    }
    // The NAL header byte is not sent as-is; its bits are rebuilt into the FU indicator and FU
    // header.
    const auto header = std::to_integer<std::uint8_t>(data[unit.offset]);
    // The indicator keeps the F and NRI bits with type 28; the FU header keeps the original type
    // and adds S (0x80) on the first piece and E (0x40) on the last.
    const auto indicator = std::byte((header & 0xe0) | kFuA);
    const std::uint8_t type = header & 0x1f;
    // Fragments of nearly equal size rather than a full run and a small tail.
    const std::size_t rest = unit.size - 1;
    const std::size_t piece_max = max_payload_ - 2;
    // For example, 2,999 bytes after the header with piece_max 1,198 gives count 3, base 999 and
    // longer 2, so the pieces are 1,000, 1,000 and 999. Since kMinMaxPayload is 16, piece_max is
    // at least 14.
    const std::size_t count = (rest + piece_max - 1) / piece_max;
    const std::size_t base = rest / count;
    const std::size_t longer = rest % count;  // the first `longer` pieces get one byte more
    std::size_t at = unit.offset + 1;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t size = base + (i < longer ? 1 : 0);
      const bool first = i == 0;
      const bool last = i + 1 == count;
      out.begin_payload();
      const std::byte fu[2] = {indicator, std::byte(type | (first ? 0x80 : 0) | (last ? 0x40 : 0))};
      out.add_generated(fu);
      out.add_frame_slice(at, size);
      out.end_payload(last_unit && last);
      at += size;
    }
  }
  return out;
}

}  // namespace velto::webrtc::rtp
