/*
 * Reads and writes RTCP sender reports and converts wall-clock time to NTP form. parse() lets
 * packet_body check the common header, then reads the 24 fixed body bytes and as many report
 * blocks as the header's five-bit count names. serialize() mirrors that and caps the blocks at 31
 * so the count fits those five bits.
 */
#include "webrtc/rtcp/sender_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<SenderReport, base::Error> SenderReport::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kSenderReport, "sender report");
  if (!body) return std::unexpected(body.error());
  // The low five bits of the first byte are the report count, so a count of 2 needs a body of at
  // least 24 + 2 * ReportBlock::kSize bytes.
  const std::size_t count = wire::u8(packet, 0) & 0x1fu;
  if (body->size() < 24 + count * ReportBlock::kSize) return rtcp_error("sender report", "report blocks cut short");
  SenderReport sr;
  sr.ssrc = wire::u32(*body, 0);
  sr.ntp_time = wire::u64(*body, 4);
  sr.rtp_time = wire::u32(*body, 12);
  sr.packet_count = wire::u32(*body, 16);
  sr.octet_count = wire::u32(*body, 20);
  for (std::size_t i = 0; i < count; ++i)
    sr.blocks.push_back(ReportBlock::parse(body->subspan(24 + i * ReportBlock::kSize)));
  return sr;
}

void SenderReport::serialize(std::vector<std::byte>& out) const {
  const auto n = std::min<std::size_t>(blocks.size(), 31);
  const auto start = begin_packet(out, static_cast<std::uint8_t>(n), kSenderReport);
  wire::Writer w(out);
  w.u32(ssrc);
  w.u64(ntp_time);
  w.u32(rtp_time);
  w.u32(packet_count);
  w.u32(octet_count);
  for (std::size_t i = 0; i < n; ++i) blocks[i].serialize(out);
  end_packet(out, start);
}

std::uint64_t ntp_time(std::chrono::system_clock::time_point time) {
  // Seconds from 1900-01-01 to the Unix epoch.
  constexpr std::uint64_t kEpochOffset = 2'208'988'800ULL;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // A time before the Unix epoch clamps to zero, so it maps to the epoch itself rather than
  // wrapping through the unsigned cast.
  const auto since = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  const std::uint64_t seconds = since / 1'000'000'000ULL + kEpochOffset;
  // The sub-second nanoseconds become a 32-bit binary fraction: 500,000,000 shifted left 32 and
  // divided by 10^9 gives 0x80000000. The shifted value stays below 2^62, so it cannot overflow.
  const std::uint64_t fraction = ((since % 1'000'000'000ULL) << 32) / 1'000'000'000ULL;
  // The seconds go in the high 32 bits; any seconds at 2^32 or above lose their top bits in the
  // shift.
  return (seconds << 32) | fraction;
}

std::string SenderReport::debug() const {
  std::string out = fmt::format(
      "SenderReport {{ ssrc: {:#010x}, ntp_time: {:#018x}, rtp_time: {}, packet_count: {}, octet_count: {}, "
      "blocks: [",
      ssrc, ntp_time, rtp_time, packet_count, octet_count);
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? ", " : "") + blocks[i].debug();
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
