#pragma once
// Splits an Annex-B byte stream (H.264, H.265) into NAL units at three- and
// four-byte start codes.

#include <cstddef>
#include <span>
#include <vector>

namespace velto::webrtc::rtp {

struct NalRange {
  std::size_t offset;
  std::size_t size;  // at least 1
};

// A start code at position j is 00 00 01 with a byte after it, or
// 00 00 00 01 with a byte after it. Bytes before the first start code belong
// to no unit; a start code at the very end of the data, with nothing after
// it, is not one and stays in the unit before it; empty units are skipped.
std::vector<NalRange> split_annexb(std::span<const std::byte> data);

}  // namespace velto::webrtc::rtp
