#pragma once
// RTCP receiver report (RFC 3550 6.4.2).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"
#include "webrtc/rtcp/report_block.hpp"

namespace velto::webrtc::rtcp {

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;  // at most 31

  static std::expected<ReceiverReport, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;
  // The highest fraction lost of all blocks, 0 without blocks.
  std::uint8_t max_fraction_lost() const;

  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

}  // namespace velto::webrtc::rtcp
