#pragma once
// One reception report block (RFC 3550 6.4.1), shared by SR and RR.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velto::webrtc::rtcp {

struct ReportBlock {
  std::uint32_t ssrc = 0;              // the source this block is about
  std::uint8_t fraction_lost = 0;      // in 1/256 since the previous report
  std::int32_t cumulative_lost = 0;    // 24-bit signed
  std::uint32_t highest_sequence = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;              // middle 32 bits of the NTP time of the last SR
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s

  static constexpr std::size_t kSize = 24;
  // `bytes` holds at least kSize bytes.
  static ReportBlock parse(std::span<const std::byte> bytes);
  void serialize(std::vector<std::byte>& out) const;
  std::string debug() const;

  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

}  // namespace velto::webrtc::rtcp
