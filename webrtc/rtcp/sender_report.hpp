#pragma once
// RTCP sender report (RFC 3550 6.4.1).

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtcp/common.hpp"
#include "webrtc/rtcp/report_block.hpp"

namespace velto::webrtc::rtcp {

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  std::uint32_t rtp_time = 0;  // the same instant on the stream's RTP clock
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> blocks;  // at most 31

  static std::expected<SenderReport, base::Error> parse(std::span<const std::byte> packet);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

// RFC 3550 4: NTP 32.32 fixed point seconds since 1900 of a wall-clock time.
std::uint64_t ntp_time(std::chrono::system_clock::time_point time);
// The middle 32 bits, as report blocks echo them in last_sr.
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace velto::webrtc::rtcp
