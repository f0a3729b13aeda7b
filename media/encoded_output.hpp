#pragma once
// What the Media Foundation encoder's output becomes before it leaves the
// encoder thread. H.264: SEI, access unit delimiters and filler data are
// dropped, every NAL unit gets a four-byte start code, the last SPS and PPS
// are kept and put in front of a key frame that lacks them, and a Baseline
// SPS is marked as constrained (constraint_set1_flag), which is what every
// encoder here makes and what browsers ask for. AV1: the encoder's
// sequence header goes in front of a key frame that lacks one.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace velto::media {

// One encoded picture as the encoder thread hands it to its loop.
struct EncodedUnit {
  base::Bytes data;
  bool keyframe = false;
  friend bool operator==(const EncodedUnit&, const EncodedUnit&) = default;
};

// Appends an SPS NAL unit (header byte first) to `out`: with profile_idc 66
// and constraint_set1 clear, set1 is set; any other unit is copied as it is.
// The length never changes.
void append_constrained_sps(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sps);

// The unit to send for one H.264 output of the encoder (Annex B, start
// codes of three or four bytes), or none when it holds no picture. The key
// flag is `clean_point` or an IDR slice. An output carrying an SPS replaces
// `parameter_sets` (SPS and PPS behind four-byte start codes, SPS
// constrained); a key frame without one gets the cached sets in front.
std::optional<EncodedUnit> rewrite_h264_output(std::span<const std::uint8_t> data, bool clean_point,
                                               std::optional<base::Bytes>& parameter_sets);

// The unit to send for one AV1 output: `sequence_header` in front of a key
// frame that carries none (when there is a header to give), else the data.
EncodedUnit av1_output(std::span<const std::uint8_t> data, bool clean_point,
                       std::span<const std::uint8_t> sequence_header);

}  // namespace velto::media
