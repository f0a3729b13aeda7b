#pragma once
// One encoded unit from a test media source, ready for a packetizer.

#include <chrono>
#include <cstdint>

#include "base/bytes.hpp"

namespace velto::test {

struct EncodedFrame {
  // H.264: an Annex B access unit. AV1: a temporal unit of OBUs with
  // obu_size fields, starting with its temporal delimiter. Opus: one packet.
  velto::base::Bytes data;
  // The unit can start decoding: an IDR with SPS and PPS, an AV1 key frame
  // with its sequence header; every Opus packet.
  bool keyframe = false;
  // Time the unit covers. Video durations are whole nanoseconds that sum to
  // exactly one second every `fps` frames, so timestamps derived from them
  // do not drift.
  std::chrono::nanoseconds duration{0};
};

// Duration of video frame `index` at `fps` frames a second (see EncodedFrame::duration).
inline std::chrono::nanoseconds video_frame_duration(std::uint64_t index, int fps) {
  const auto at = [fps](std::uint64_t n) {
    const std::uint64_t f = static_cast<std::uint64_t>(fps);
    return (n / f) * 1'000'000'000ull + (n % f) * 1'000'000'000ull / f;
  };
  return std::chrono::nanoseconds(static_cast<std::int64_t>(at(index + 1) - at(index)));
}

}  // namespace velto::test
