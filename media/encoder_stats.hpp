#pragma once
// Encoder statistics: what a running pipeline's raw counters mean as rates.

#include <chrono>
#include <cstdint>
#include <string>

namespace velto::media {

struct EncoderStats {
  std::uint64_t frames = 0;  // 0: no progress
  std::uint64_t dup = 0;
  std::uint64_t drop = 0;
  float fps = 0;    // achieved since the start
  float speed = 0;  // fps over the target frame rate
  std::uint32_t kbps = 0;
};

// The statistics of `frames` pictures and `bytes` encoded bytes between
// `started_at` and `now` against a target of `target_fps` (at least 1 is used).
EncoderStats compute_encoder_stats(std::uint64_t frames, std::uint64_t bytes,
                                   std::chrono::steady_clock::time_point started_at,
                                   std::chrono::steady_clock::time_point now, std::uint32_t target_fps);

// "n={} fps={} speed={}x drop={} dup={} kbps={}", or "encoder reported no progress".
std::string format_encoder_stats(const EncoderStats& stats);

}  // namespace velto::media
