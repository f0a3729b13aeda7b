#pragma once
// Small readers of encoded video that need no full parser: H.264 Annex B
// NAL units, the parameter sets a late viewer needs, the SPS profile and
// level, and the AV1 sequence-header test. None of them fails or reads
// outside the buffer it is given; malformed input yields fewer units, zero
// counts, nothing, or false.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace velto::media {

enum class NalKind : std::uint8_t {
  Unspecified = 0,  // nal_unit_type 0
  Slice = 1,        // 1: slice of a non-IDR picture
  Idr = 2,          // 5
  Sei = 3,          // 6
  Sps = 4,          // 7
  Pps = 5,          // 8
  Aud = 6,          // 9
  Other = 7,        // 2, 3, 4 and 10 to 31
};

NalKind nal_kind(std::uint8_t nal_type);

// One NAL unit: a view into the scanned buffer from its header byte up to
// (not including) the next start code.
struct NalUnit {
  std::span<const std::uint8_t> data;
  NalKind kind = NalKind::Unspecified;
  std::uint8_t nal_type = 0;  // the low five bits of the header byte
};

// The NAL units of an Annex B byte stream in buffer order, split at three-
// and four-byte start codes. Bytes before the first start code are skipped;
// a start code needs at least one byte after it to count; zero bytes in
// front of a four-byte start code beyond its own stay with the unit before.
std::vector<NalUnit> scan_annexb(std::span<const std::uint8_t> buffer);

// "sps={} pps={} sei={} idr={} slc={} oth={}"; access unit delimiters are not counted.
std::string nal_summary(std::span<const std::uint8_t> buffer);

// Keeps the stream's latest SPS and PPS in `cache` (each behind 00 00 00 01)
// and puts them in front of a key frame that carries none, so that a viewer
// who joins late can start decoding. Returns the payload itself (no copy)
// unless it prepends.
base::Bytes with_parameter_sets(base::Bytes payload, bool keyframe, std::optional<base::Bytes>& cache);

// The encode loop's name for the same step.
inline base::Bytes split_nal_units(base::Bytes payload, bool keyframe, std::optional<base::Bytes>& cache) {
  return with_parameter_sets(std::move(payload), keyframe, cache);
}

// profile_idc, the constraint-flags byte and level_idc of the first SPS
// (emulation prevention removed), or nothing.
std::optional<std::array<std::uint8_t, 3>> first_sps_rbsp(std::span<const std::uint8_t> buffer);

// True when the AV1 low-overhead bitstream carries a sequence header OBU
// (the key-frame test for AV1).
bool av1_has_sequence_header(std::span<const std::uint8_t> buffer);

}  // namespace velto::media
