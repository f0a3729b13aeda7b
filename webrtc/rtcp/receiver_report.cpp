/*
 * Reads and writes a receiver report: the reporter's SSRC, then as many 24-byte report blocks as
 * the header count names, each handled by ReportBlock. max_fraction_lost scans the blocks for the
 * worst loss.
 */
#include "webrtc/rtcp/receiver_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webrtc/rtp/byte_io.hpp"

namespace velto::webrtc::rtcp {

std::expected<ReceiverReport, base::Error> ReceiverReport::parse(std::span<const std::byte> packet) {
  auto body = packet_body(packet, kReceiverReport, "receiver report");
  if (!body) return std::unexpected(body.error());
  const std::size_t count = wire::u8(packet, 0) & 0x1fu;
  // For a count of 2 the body needs 4 + 2 * 24 = 52 bytes; any bytes past the blocks are ignored.
  if (body->size() < 4 + count * ReportBlock::kSize) return rtcp_error("receiver report", "report blocks cut short");
  ReceiverReport rr;
  rr.ssrc = wire::u32(*body, 0);
  for (std::size_t i = 0; i < count; ++i)
    rr.blocks.push_back(ReportBlock::parse(body->subspan(4 + i * ReportBlock::kSize)));
  return rr;
}

void ReceiverReport::serialize(std::vector<std::byte>& out) const {
  // The 5-bit count field limits the blocks written to 31; any beyond that are dropped.
  const auto n = std::min<std::size_t>(blocks.size(), 31);
  const auto start = begin_packet(out, static_cast<std::uint8_t>(n), kReceiverReport);
  wire::Writer(out).u32(ssrc);
  for (std::size_t i = 0; i < n; ++i) blocks[i].serialize(out);
  end_packet(out, start);
}

std::uint8_t ReceiverReport::max_fraction_lost() const {
  std::uint8_t max = 0;
  for (const auto& b : blocks) max = std::max(max, b.fraction_lost);
  return max;
}

std::string ReceiverReport::debug() const {
  std::string out = fmt::format("ReceiverReport {{ ssrc: {:#010x}, blocks: [", ssrc);
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? ", " : "") + blocks[i].debug();
  return out + "] }";
}

}  // namespace velto::webrtc::rtcp
