/*
 * Converts one 24-byte report block to and from its fields at fixed offsets. parse reads without
 * bounds checks and relies on its caller for the length, and serialize clamps the signed loss
 * count into 24 bits.
 */
#include "webrtc/rtcp/report_block.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/wire.hpp"

namespace velto::webrtc::rtcp {

ReportBlock ReportBlock::parse(std::span<const std::byte> b) {
  ReportBlock r;
  r.ssrc = base::wire::u32(b, 0);
  // Offsets: SSRC at 0, fraction at 4, cumulative lost at 5 to 7, then four words at 8, 12, 16 and
  // 20.
  r.fraction_lost = base::wire::u8(b, 4);
  const auto lost = base::wire::u24(b, 5);
  // Sign-extend the 24-bit field (it goes negative with duplicates).
  r.cumulative_lost =
      (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xff000000u) : static_cast<std::int32_t>(lost);
  r.highest_sequence = base::wire::u32(b, 8);
  r.jitter = base::wire::u32(b, 12);
  r.last_sr = base::wire::u32(b, 16);
  r.delay_since_last_sr = base::wire::u32(b, 20);
  return r;
}

void ReportBlock::serialize(std::vector<std::byte>& out) const {
  base::wire::Writer w(out);
  w.u32(ssrc);
  w.u8(fraction_lost);
  // Values outside the 24-bit signed range are clamped, then masked, so -1 goes out as 0xffffff.
  const auto clamped = std::clamp(cumulative_lost, -0x800000, 0x7fffff);
  w.u24(static_cast<std::uint32_t>(clamped) & 0xffffff);
  w.u32(highest_sequence);
  w.u32(jitter);
  w.u32(last_sr);
  w.u32(delay_since_last_sr);
}

std::string ReportBlock::debug() const {
  return fmt::format(
      "ReportBlock {{ ssrc: {:#010x}, fraction_lost: {}, cumulative_lost: {}, highest_sequence: {}, jitter: {}, "
      "last_sr: {:#010x}, delay_since_last_sr: {} }}",
      ssrc, fraction_lost, cumulative_lost, highest_sequence, jitter, last_sr, delay_since_last_sr);
}

}  // namespace velto::webrtc::rtcp
