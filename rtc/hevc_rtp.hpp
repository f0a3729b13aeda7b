#pragma once
// RTP payloads for H.265 (RFC 7798): every NAL unit of an access unit goes as
// a single NAL unit packet or as a run of fragmentation units. Aggregation
// packets, PACI and DONL are not used. The caller writes the RTP header.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace velto::rtc {

struct HevcPayload {
  std::shared_ptr<const std::vector<std::byte>> bytes;  // the complete RTP payload
  bool marker;                                          // true on the access unit's last packet only
};

// Payloads in sending order; empty when `data` holds no NAL unit of two
// bytes or more. A `max_payload` below 17 counts as 16.
std::vector<HevcPayload> hevc_packetize(std::span<const std::byte> data, std::size_t max_payload);

}  // namespace velto::rtc
