/*
 * Turns a pipeline's frame and byte counters into rates over the time since its start, and formats
 * them as one log line. dup and drop stay zero here, as compute_encoder_stats never sets them.
 */
#include "media/encoder_stats.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velto::media {

EncoderStats compute_encoder_stats(std::uint64_t frames, std::uint64_t bytes,
                                   std::chrono::steady_clock::time_point started_at,
                                   std::chrono::steady_clock::time_point now, std::uint32_t target_fps) {
  if (frames == 0) return EncoderStats{};
  float elapsed = 0;
  if (now > started_at) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at).count();
    // Whole seconds and the nanosecond remainder are converted separately so a large count keeps
    // its fraction in float; for example, 2'500'000'000 ns gives 2 + 0.5 = 2.5 s.
    elapsed = static_cast<float>(since / 1'000'000'000) + static_cast<float>(since % 1'000'000'000) / 1e9F;
  }
  // Within the first millisecond the rates are taken over one millisecond, not over nothing.
  elapsed = std::max(elapsed, 0.001F);
  EncoderStats stats;
  stats.frames = frames;
  stats.fps = static_cast<float>(frames) / elapsed;
  const float kbps = std::round(static_cast<float>(bytes) * 8.0F / 1000.0F / elapsed);
  // A zero or NaN rate gives 0 and one beyond uint32 saturates to 4294967295; for example,
  // 1'000'000 bytes over 2 s gives 4000 kbps.
  if (!(kbps > 0.0F)) {
    stats.kbps = 0;
  } else if (kbps >= 4294967296.0F) {
    stats.kbps = 4294967295U;
  } else {
    stats.kbps = static_cast<std::uint32_t>(kbps);
  }
  // A target of 0 is treated as 1, so speed then equals fps.
  stats.speed = stats.fps / static_cast<float>(std::max<std::uint32_t>(target_fps, 1));
  return stats;
}

std::string format_encoder_stats(const EncoderStats& stats) {
  if (stats.frames == 0) return "encoder reported no progress";
  return fmt::format("n={} fps={:.1f} speed={:.2f}x drop={} dup={} kbps={}", stats.frames, stats.fps, stats.speed,
                     stats.drop, stats.dup, stats.kbps);
}

}  // namespace velto::media
