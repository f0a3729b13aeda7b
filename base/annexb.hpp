#pragma once
// Splits an Annex B byte stream (H.264, H.265) into NAL units at three- and
// four-byte start codes: the one splitter of the encoders' output readers and
// the packetizers.

#include <cstddef>
#include <span>
#include <vector>

namespace velto::base {

struct NalRange {
  std::size_t offset;
  std::size_t size;  // at least 1
};

// The units in buffer order. A start code is 00 00 01 or 00 00 00 01 with at
// least one byte after it: one at the very end of the data is payload of the
// unit before. Bytes before the first start code belong to no unit; zero
// bytes in front of a four-byte start code beyond its own stay with the unit
// before; empty units (a start code right after a start code) are skipped.
std::vector<NalRange> split_annexb(std::span<const std::byte> data);

}  // namespace velto::base
