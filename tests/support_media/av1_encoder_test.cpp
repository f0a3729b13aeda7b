/*
 * Checks the AV1 test encoder's key-frame schedule and bitstream framing. Every frame must open
 * with an empty temporal delimiter, and it must carry a sequence header exactly when it is a key
 * frame. Forcing a key frame takes effect on the next frame and restarts the interval. Invalid
 * options throw std::invalid_argument.
 */
#include "tests/support/media/test_av1_encoder.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "media/nal.hpp"

namespace velto::test {
namespace {

using media::av1_has_sequence_header;

// A temporal delimiter OBU with obu_size 0 opens every temporal unit.
void expect_temporal_unit(const EncodedFrame& f, int i) {
  // At least three bytes are required so that both header checks and the sequence-header search
  // have data to read; ASSERT stops this helper before indexing.
  ASSERT_GE(f.data.size(), 3u) << i;
  EXPECT_EQ(f.data[0], 0x12) << i;
  EXPECT_EQ(f.data[1], 0x00) << i;
  // The sequence header is the marker that a decoder can start here, so its presence must match
  // the keyframe flag in both directions.
  EXPECT_EQ(av1_has_sequence_header(f.data), f.keyframe) << i;
}

TEST(TestAv1Encoder, KeyFramesOnTheIntervalCarryTheSequenceHeader) {
  TestAv1Encoder::Options o;
  o.keyint = 10;
  TestAv1Encoder encoder(o);
  std::chrono::nanoseconds total{0};
  for (int i = 0; i < 30; ++i) {
    const auto f = encoder.next();
    total += f.duration;
    // With keyint 10, the key frames among the 30 are frames 0, 10 and 20.
    EXPECT_EQ(f.keyframe, i % 10 == 0) << i;
    expect_temporal_unit(f, i);
  }
  // The 30 durations must add up to exactly one second, so per-frame rounding cannot build up
  // drift.
  EXPECT_EQ(total, std::chrono::seconds(1));
}

TEST(TestAv1Encoder, ForcedKeyFrameComesNextAndRestartsTheInterval) {
  TestAv1Encoder::Options o;
  o.keyint = 8;
  TestAv1Encoder encoder(o);
  // Frames 0 to 2 are produced first, so the forced key frame lands at frame 3, off the natural
  // schedule.
  for (int i = 0; i < 3; ++i) encoder.next();
  encoder.force_keyframe();
  const auto forced = encoder.next();
  EXPECT_TRUE(forced.keyframe);
  expect_temporal_unit(forced, 3);
  for (int i = 1; i < 8; ++i) {
    const auto f = encoder.next();
    EXPECT_FALSE(f.keyframe) << i;
    expect_temporal_unit(f, 3 + i);
  }
  // Frame 3 plus seven deltas is eight frames, so the twelfth frame starts the next interval.
  EXPECT_TRUE(encoder.next().keyframe);
}

TEST(TestAv1Encoder, AKeyFrameAskedForBeforeTheFirstFrameIsTheFirstFrame) {
  TestAv1Encoder encoder(TestAv1Encoder::Options{});
  encoder.force_keyframe();
  const auto first = encoder.next();
  EXPECT_TRUE(first.keyframe);
  expect_temporal_unit(first, 0);
  // The request only makes frame 0 a key frame, which it already was, and frame 1 stays a delta
  // frame.
  EXPECT_FALSE(encoder.next().keyframe);
}

TEST(TestAv1Encoder, RejectsBadOptions) {
  const auto with = [](auto change) {
    TestAv1Encoder::Options o;
    change(o);
    return o;
  };
  EXPECT_THROW(TestAv1Encoder(with([](auto& o) { o.width = 63; })), std::invalid_argument);
  EXPECT_THROW(TestAv1Encoder(with([](auto& o) { o.height = 201; })), std::invalid_argument);
  EXPECT_THROW(TestAv1Encoder(with([](auto& o) { o.preset = 14; })), std::invalid_argument);
  // Each lambda changes a single field of the default options, so each throw comes from that one
  // bad value.
  EXPECT_THROW(TestAv1Encoder(with([](auto& o) { o.keyint = 0; })), std::invalid_argument);
}

}  // namespace
}  // namespace velto::test
