// The mix of the Linux process loopback: several streams of one sink added
// sample by sample, their data never dropped or reordered, the output
// waiting for the streams that deliver but not for one far behind or gone
// quiet, and the clock's silence when nothing delivers. One frame a
// millisecond, mono, so that positions read as times.

#include "platform/linux/stream_mix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;

const StreamMix::TimePoint t0{};

// What a step does: push samples (or a hole of `frames`), remove a stream,
// or take up to `frames` and compare what comes out.
struct Step {
  enum Kind { Push, Hole, Remove, Take } kind;
  std::uint32_t id = 0;
  int at_ms = 0;
  Samples samples{};
  std::size_t frames = 0;
  bool silent = false;
  bool discontinuity = false;
};

Step push(std::uint32_t id, int at_ms, Samples samples) {
  return {.kind = Step::Push, .id = id, .at_ms = at_ms, .samples = std::move(samples)};
}
Step hole(std::uint32_t id, int at_ms, std::size_t frames) {
  return {.kind = Step::Hole, .id = id, .at_ms = at_ms, .frames = frames};
}
Step remove(std::uint32_t id) { return {.kind = Step::Remove, .id = id}; }
Step take(int at_ms, std::size_t max, Samples expected, bool silent = false, bool discontinuity = false) {
  return {.kind = Step::Take,
          .at_ms = at_ms,
          .samples = std::move(expected),
          .frames = max,
          .silent = silent,
          .discontinuity = discontinuity};
}
Samples run(std::size_t n, std::int16_t value) { return Samples(n, value); }
Samples cat(Samples a, const Samples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct MixCase {
  const char* name;
  std::vector<Step> steps;
};

class StreamMixCases : public ::testing::TestWithParam<MixCase> {};

TEST_P(StreamMixCases, GivesWhatTheStepsExpect) {
  StreamMix mix(1, 1000, StreamMix::Limits{.hold = 20ms, .stall = 30ms, .max_pending_frames = 100});
  mix.reset(t0);
  Samples out;
  int n = 0;
  for (const auto& step : GetParam().steps) {
    const auto at = t0 + std::chrono::milliseconds(step.at_ms);
    switch (step.kind) {
      case Step::Push: mix.push(step.id, step.samples, at); break;
      case Step::Hole: mix.push_hole(step.id, step.frames, at); break;
      case Step::Remove: mix.remove(step.id); break;
      case Step::Take: {
        const auto taken = mix.take(out, step.frames, at);
        EXPECT_EQ(out, step.samples) << "take " << n;
        EXPECT_EQ(taken.frames, step.samples.size()) << "take " << n;
        if (taken.frames > 0) {
          EXPECT_EQ(taken.silent, step.silent) << "take " << n;
          EXPECT_EQ(taken.discontinuity, step.discontinuity) << "take " << n;
        }
        ++n;
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mix, StreamMixCases,
    ::testing::Values(
        // Exact sums, clipped once at the end: 30000 + 10000 - 20000 is 20000, not 32767 - 20000.
        MixCase{"StreamsAddSampleBySampleAndClipOnce",
                {push(1, 0, {30000, -30000, 100, 30000}), push(2, 0, {10000, -10000, 5, 10000}),
                 push(3, 0, {0, 0, 0, -20000}), take(0, 10, {32767, -32768, 105, 20000})}},
        MixCase{"TheOutputWaitsForAStreamThatDeliversLater",
                {push(1, 0, run(10, 1)), push(2, 0, run(4, 2)), take(0, 100, run(4, 3)), push(2, 2, run(6, 2)),
                 take(2, 100, run(6, 3))}},
        MixCase{"ButNotForOneMoreThanTheHoldBehind",
                {push(1, 0, run(30, 1)), push(2, 0, run(1, 2)), take(0, 100, cat({3}, run(9, 1)))}},
        MixCase{"NorForOneThatHasGoneQuiet",
                {push(1, 0, run(5, 1)), push(2, 0, run(5, 2)), take(0, 100, run(5, 3)), push(1, 40, run(5, 1)),
                 take(40, 100, run(5, 1))}},
        MixCase{"AGoneStreamIsNotWaitedForAndItsDataStays",
                {push(1, 0, run(10, 1)), push(2, 0, run(4, 2)), remove(2), take(0, 100, cat(run(4, 3), run(6, 1)))}},
        // A new stream is heard from the output point on, and is waited for from then.
        MixCase{"ANewStreamStartsAtTheOutputPoint",
                {push(1, 0, run(10, 1)), take(0, 100, run(10, 1)), push(1, 1, run(5, 1)), push(3, 1, run(3, 7)),
                 take(1, 100, run(3, 8)), push(3, 2, run(2, 7)), take(2, 100, run(2, 8))}},
        // A stream that paused goes on at the output point, nothing of it lost.
        MixCase{"APausedStreamRejoinsAtTheOutputPoint",
                {push(1, 0, run(10, 1)), push(2, 0, run(10, 2)), take(0, 100, run(10, 3)), push(1, 40, run(50, 1)),
                 take(40, 100, run(50, 1)), push(2, 41, run(3, 5)), take(41, 100, {}), push(1, 42, run(3, 1)),
                 take(42, 100, run(3, 6))}},
        MixCase{"AHoleIsSilenceInItsStream",
                {push(1, 0, run(4, 1)), hole(2, 0, 2), push(2, 0, run(2, 2)), take(0, 100, {1, 1, 3, 3})}},
        // Nothing delivers: after the stall the clock gives silence at the real rate.
        MixCase{"TheClockGivesSilenceWhenNothingDelivers",
                {take(20, 100, {}), take(100, 100, run(70, 0), true), take(110, 100, run(10, 0), true)}},
        MixCase{"DataAndTheSilenceAfterItLeaveApart",
                {push(1, 0, run(5, 1)), take(100, 100, run(5, 1)), take(100, 100, run(70, 0), true)}},
        MixCase{"AReaderThatTakesNothingLosesTheOldestFrames",
                {push(1, 0, cat(run(50, 1), run(100, 2))), take(0, 200, run(100, 2), false, true),
                 push(1, 1, run(3, 4)), take(1, 200, run(3, 4))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamMix, StereoFramesStayWholeAndInOrder) {
  StreamMix mix(2, 48000);
  mix.reset(t0);
  mix.push(1, Samples{1, -1, 2, -2, 3}, t0);  // the odd sample is no whole frame
  mix.push(2, Samples{10, 20, 30, 40}, t0);
  Samples out;
  EXPECT_EQ(mix.take(out, 1, t0).frames, 1u);
  EXPECT_EQ(out, (Samples{11, 19}));
  EXPECT_EQ(mix.take(out, 10, t0).frames, 1u);
  EXPECT_EQ(out, (Samples{32, 38}));
}

}  // namespace
}  // namespace velto::platform::linux_backend
