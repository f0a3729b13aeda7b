/*
 * Checks how the encoder's counters become rates. pipeline() wraps frame and byte counters, a
 * start time and a target fps in a VideoPipeline, whose stats() reads them against a manual clock.
 * compute_encoder_stats is also called directly with chosen instants, and format_encoder_stats
 * turns the result into one log line.
 */
#include "media/encoder_stats.hpp"

#include <gtest/gtest.h>

#include "media/video_pipeline.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;

// The counters and the status are shared pointers, so the test and the pipeline see the same
// values.
VideoPipeline pipeline(std::uint64_t frames, std::uint64_t bytes, std::chrono::steady_clock::time_point started,
                       std::uint32_t fps) {
  VideoPipeline::MediaFoundation mf;
  mf.started_at = started;
  mf.frames = std::make_shared<std::atomic<std::uint64_t>>(frames);
  mf.bytes = std::make_shared<std::atomic<std::uint64_t>>(bytes);
  mf.status = std::make_shared<Guarded<std::string>>();
  mf.fps = fps;
  return VideoPipeline(std::move(mf));
}

// Zero frames give zero for every rate, even though 123456 bytes were counted.
TEST(EncoderStatsTest, NoProgressIsAllZeros) {
  base::ManualClock clock;
  const auto p = pipeline(0, 123456, clock.now(), 30);
  clock.advance(5s);
  const auto stats = p.stats(clock);
  EXPECT_EQ(stats.frames, 0U);
  EXPECT_EQ(stats.fps, 0.0F);
  EXPECT_EQ(stats.speed, 0.0F);
  EXPECT_EQ(stats.kbps, 0U);
  EXPECT_EQ(format_encoder_stats(stats), "encoder reported no progress");
}

TEST(EncoderStatsTest, RatesSinceTheStart) {
  base::ManualClock clock;
  // 300 frames in 10 s give 30 fps, which is speed 1.00 against the target of 30. The 3,750,000
  // bytes are 30,000,000 bits, or 3000 kbps over 10 s.
  const auto p = pipeline(300, 3'750'000, clock.now(), 30);
  clock.advance(10s);
  const auto stats = p.stats(clock);
  EXPECT_FLOAT_EQ(stats.fps, 30.0F);
  EXPECT_FLOAT_EQ(stats.speed, 1.0F);
  EXPECT_EQ(stats.kbps, 3000U);
  EXPECT_EQ(format_encoder_stats(stats), "n=300 fps=30.0 speed=1.00x drop=0 dup=0 kbps=3000");
}

TEST(EncoderStatsTest, EdgesOfTheClockAndTheCounters) {
  // Far from the clock's epoch, so that start - 1s below is a valid earlier instant.
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  // Within the first millisecond the rates are over 1 ms, not over nothing.
  auto early = compute_encoder_stats(1, 125, start, start + 200us, 60);
  // 1 frame over 1 ms is 1000 fps; 125 bytes are 1000 bits, which over 1 ms is 1000 kbps.
  EXPECT_FLOAT_EQ(early.fps, 1000.0F);
  EXPECT_EQ(early.kbps, 1000U);
  // A clock that reads earlier than the start counts as the first millisecond.
  EXPECT_FLOAT_EQ(compute_encoder_stats(2, 0, start, start - 1s, 60).fps, 2000.0F);
  // Speed against a target of 0 is against 1.
  EXPECT_FLOAT_EQ(compute_encoder_stats(10, 0, start, start + 1s, 0).speed, 10.0F);
  // Halves round away from zero: 1.5 kbps becomes 2.
  EXPECT_EQ(compute_encoder_stats(1, 1875, start, start + 10s, 30).kbps, 2U);
  // Beyond 32 bits the rate saturates.
  EXPECT_EQ(compute_encoder_stats(1, std::uint64_t{1} << 62, start, start + 1s, 30).kbps, 4294967295U);
  // 7 frames over 3 s are 2.33 fps, shown as 2.3; 2.33 / 60 is 0.039, shown as 0.04; 8000 bits
  // over 3 s are 2.67 kbps, rounded to 3.
  EXPECT_EQ(format_encoder_stats(compute_encoder_stats(7, 1000, start, start + 3s, 60)),
            "n=7 fps=2.3 speed=0.04x drop=0 dup=0 kbps=3");
}

TEST(EncoderStatsTest, StatusText) {
  base::ManualClock clock;
  auto p = pipeline(1, 1, clock.now(), 30);
  EXPECT_EQ(p.status_text(), "");
  {
    // status_text() reads this same guarded string, so it is written here under its mutex.
    std::lock_guard lock(p.handle().status->mutex);
    p.handle().status->value = "encode failed: 0x8000FFFF";
  }
  EXPECT_EQ(p.status_text(), "encode failed: 0x8000FFFF");
}

}  // namespace
}  // namespace velto::media
