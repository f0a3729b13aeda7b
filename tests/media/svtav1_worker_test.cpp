// The rules of the software encoder threads on a manual clock, with a
// stand-in encoder: which pictures are encoded and when, what comes back as
// free buffers, the access units' times, and how the threads end.

#include "media/svtav1_worker.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/log_capture.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

Picture picture(std::uint8_t id) { return Picture(64, id); }

// Encodes by naming the picture; records when and how.
struct FakeEncoder {
  struct Call {
    nanoseconds at;
    std::uint8_t id;
    bool key;
  };
  const base::ManualClock* clock = nullptr;
  TimePoint base;
  std::vector<Call> calls;
  std::vector<std::uint32_t> bitrates;
  bool held = false;
  std::optional<std::size_t> fail_at;
  SharedFlag stop_after_flag;
  std::size_t stop_after = 0;

  std::expected<std::vector<SvtAv1Packet>, std::string> encode(std::span<const std::uint8_t> p, bool key) {
    calls.push_back({clock->now() - base, p[0], key});
    if (fail_at && calls.size() == *fail_at)
      return std::unexpected(std::string("svt_av1_enc_send_picture failed: 0x80001000"));
    if (stop_after_flag && calls.size() == stop_after) stop_after_flag->store(true);
    return std::vector<SvtAv1Packet>{SvtAv1Packet{base::Bytes(std::vector<std::uint8_t>{p[0], 0}), key}};
  }
  void set_bitrate(std::uint32_t kbps) { bitrates.push_back(kbps); }
  bool key_frame_held() const { return held; }
  std::size_t count_between(nanoseconds from, nanoseconds to) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.at >= from && c.at < to; }));
  }
};

// The capture side: pictures arrive at set times; the timed receive moves
// the clock to the next arrival or to the deadline.
class ScriptedFrames {
 public:
  ScriptedFrames(base::ManualClock& clock, TimePoint base) : clock_(clock), base_(base) {}
  void arrive(nanoseconds at, std::uint8_t id) { events_.push_back({at, id}); }
  void close(nanoseconds at) { events_.push_back({at, std::nullopt}); }
  // Runs `fn` on the worker's first wait at or after `at` (a request from the engine).
  void at(nanoseconds when, std::function<void()> fn) { actions_.push_back({when, std::move(fn)}); }

  std::expected<Picture, base::RecvTimeoutError> recv_until(TimePoint deadline) {
    run_actions();
    if (events_.empty()) return std::unexpected(base::RecvTimeoutError::Closed);
    const auto& next = events_.front();
    if (base_ + next.at <= deadline) {
      if (clock_.now() < base_ + next.at) clock_.advance(base_ + next.at - clock_.now());
      return take();
    }
    if (clock_.now() < deadline) clock_.advance(deadline - clock_.now());
    return std::unexpected(base::RecvTimeoutError::Timeout);
  }
  std::expected<Picture, base::TryRecvError> try_recv() {
    if (events_.empty() || base_ + events_.front().at > clock_.now() || !events_.front().id) {
      return std::unexpected(base::TryRecvError::Empty);
    }
    auto p = take();
    return std::move(*p);
  }

 private:
  struct Event {
    nanoseconds at;
    std::optional<std::uint8_t> id;
  };
  std::expected<Picture, base::RecvTimeoutError> take() {
    const auto e = events_.front();
    events_.pop_front();
    if (!e.id) return std::unexpected(base::RecvTimeoutError::Closed);
    return picture(*e.id);
  }
  void run_actions() {
    while (!actions_.empty() && base_ + actions_.front().first <= clock_.now()) {
      actions_.front().second();
      actions_.pop_front();
    }
  }
  base::ManualClock& clock_;
  TimePoint base_;
  std::deque<Event> events_;
  std::deque<std::pair<nanoseconds, std::function<void()>>> actions_;
};

class SvtAv1WorkerTest : public ::testing::Test {
 protected:
  SvtAv1WorkerTest() {
    auto [to_pacer, from_encoder] = base::make_channel<AccessUnit>(10'000);
    units.emplace(std::move(from_encoder));
    shared = SvtAv1Shared::make(4000, std::move(to_pacer));
    auto [free_in, free_out] = base::make_channel<Picture>(svtav1_free_buffers_capacity);
    free_sender.emplace(std::move(free_in));
    free_receiver.emplace(std::move(free_out));
    encoder.clock = &clock;
    encoder.base = base;
  }

  void run(std::uint32_t fps = 30) { run_channel_worker(frames, *free_sender, encoder, shared, clock, fps, 4000); }

  std::vector<AccessUnit> drain_units() {
    std::vector<AccessUnit> out;
    while (auto u = units->try_recv()) out.push_back(std::move(*u));
    return out;
  }
  std::vector<std::uint8_t> returned_buffers() {
    std::vector<std::uint8_t> out;
    while (auto p = free_receiver->try_recv()) out.push_back(p->at(0));
    return out;
  }

  base::ManualClock clock;
  TimePoint base = clock.now();
  ScriptedFrames frames{clock, base};
  FakeEncoder encoder;
  SvtAv1Shared shared;
  std::optional<UnitReceiver> units;
  std::optional<base::Sender<Picture>> free_sender;
  std::optional<base::Receiver<Picture>> free_receiver;
};

TEST_F(SvtAv1WorkerTest, AChangingPictureIsEncodedAsItArrivesWithCountedTimes) {
  for (int i = 0; i < 3; ++i) frames.arrive(33'333'333ns * i + 1ms, static_cast<std::uint8_t>(i + 1));
  frames.close(100ms);
  run();
  const auto out = drain_units();
  ASSERT_EQ(out.size(), 3u);
  const std::uint64_t pts[] = {33'333'333, 66'666'666, 100'000'000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].pts, pts[i]);
    EXPECT_EQ(out[i].duration, 33'333'333ns);
    EXPECT_EQ(out[i].data[0], i + 1);
    EXPECT_FALSE(out[i].hold);
  }
  EXPECT_EQ(shared.frames->load(), 3u);
  EXPECT_EQ(shared.bytes->load(), 6u);
  // The held picture goes back when the next one replaces it.
  EXPECT_EQ(returned_buffers(), (std::vector<std::uint8_t>{1, 2}));
  // The frames channel closing ends the thread and empties the sender, so the pacer sees the end.
  EXPECT_FALSE(shared.unit_sender->value.has_value());
}

TEST_F(SvtAv1WorkerTest, NothingIsEncodedBeforeTheFirstPicture) {
  frames.close(2s);
  run();
  EXPECT_TRUE(encoder.calls.empty());
  EXPECT_TRUE(drain_units().empty());
}

TEST_F(SvtAv1WorkerTest, OnlyTheNewestWaitingPictureIsEncoded) {
  frames.arrive(1ms, 1);
  frames.arrive(50ms, 2);
  frames.arrive(50ms, 3);
  frames.arrive(50ms, 4);
  frames.close(60ms);
  run();
  // Picture 1 is repeated once (at 34 ms) before the three arrive together.
  ASSERT_EQ(encoder.calls.size(), 3u);
  EXPECT_EQ(encoder.calls[2].id, 4);
  // The two older ones and the picture held before.
  EXPECT_EQ(returned_buffers(), (std::vector<std::uint8_t>{2, 3, 1}));
}

TEST_F(SvtAv1WorkerTest, AStillPictureIsRepeatedSparinglyAfter600Milliseconds) {
  frames.arrive(0ms, 7);
  frames.close(3s);
  run();
  // Every interval for 600 ms (0, 33, … 600 ms), then every 250 ms at most.
  EXPECT_EQ(encoder.count_between(0ms, 600ms), 19u);
  EXPECT_EQ(encoder.count_between(1s, 3s), 8u);
  for (std::size_t i = 1; i < encoder.calls.size(); ++i) {
    if (encoder.calls[i].at > 700ms) {
      EXPECT_GE(encoder.calls[i].at - encoder.calls[i - 1].at, 250ms);
    }
  }
}

TEST_F(SvtAv1WorkerTest, AKeyRequestOrABitRateChangeIsEncodedAtOnceOnAStillScreen) {
  frames.arrive(0ms, 7);
  frames.at(1'010ms, [&] { shared.keyframe_request->store(true); });
  frames.at(1'510ms, [&] { shared.bitrate->store(6000); });
  frames.at(2'010ms, [&] { shared.bitrate->store(6000); });  // no change: the still rule holds
  frames.close(2'100ms);
  run();
  auto at = [&](nanoseconds from, nanoseconds to) { return encoder.count_between(from, to); };
  // Each is seen at the end of the cycle after it was made: within two intervals.
  const auto key = std::find_if(encoder.calls.begin(), encoder.calls.end(), [](const auto& c) { return c.key; });
  ASSERT_NE(key, encoder.calls.end());
  EXPECT_GE(key->at, 1'010ms);
  EXPECT_LT(key->at, 1'077ms);
  EXPECT_EQ(at(1'010ms, 1'077ms), 1u);
  EXPECT_FALSE(shared.keyframe_request->load());
  EXPECT_EQ(encoder.bitrates, std::vector<std::uint32_t>{6000});
  EXPECT_EQ(at(1'510ms, 1'577ms), 1u);
  EXPECT_EQ(at(2'010ms, 2'077ms), 0u);
}

TEST_F(SvtAv1WorkerTest, AKeyFrameInsideTheEncoderIsNotLeftWaitingOnAStillScreen) {
  encoder.held = true;
  frames.arrive(0ms, 7);
  frames.close(1s);
  run();
  // Without the still rule: every interval.
  EXPECT_EQ(encoder.count_between(700ms, 1s), 9u);
}

TEST_F(SvtAv1WorkerTest, AnEncodingErrorEndsTheThreadWithItsText) {
  test::LogCapture logs;
  encoder.fail_at = 2;
  frames.arrive(0ms, 1);
  frames.arrive(40ms, 2);
  frames.arrive(80ms, 3);
  frames.close(1s);
  run();
  EXPECT_EQ(encoder.calls.size(), 2u);
  EXPECT_EQ(shared.status->value, "svt_av1_enc_send_picture failed: 0x80001000");
  EXPECT_TRUE(logs.contains("svtav1 encode error: svt_av1_enc_send_picture failed: 0x80001000"));
  EXPECT_FALSE(shared.unit_sender->value.has_value());
  EXPECT_EQ(drain_units().size(), 1u);
}

TEST_F(SvtAv1WorkerTest, AnEmptiedSenderEndsTheThreadAtItsNextUnit) {
  frames.arrive(0ms, 1);
  frames.at(10ms, [&] { shared.unit_sender->value.reset(); });
  frames.arrive(40ms, 2);
  frames.close(1s);
  run();
  // The repeat at 33 ms still went out; picture 2 found no sender.
  EXPECT_EQ(encoder.calls.size(), 3u);
  EXPECT_EQ(drain_units().size(), 2u);
}

TEST(SvtAv1Pts, CountsIntervalsFromOne) {
  EXPECT_EQ(svtav1_pts(0, 30), 33'333'333u);
  EXPECT_EQ(svtav1_pts(1, 30), 66'666'666u);
  EXPECT_EQ(svtav1_pts(0, 1), 1'000'000'000u);
  EXPECT_EQ(svtav1_pts(0, 0), 1'000'000'000u);
  EXPECT_EQ(svtav1_pts(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
}

TEST(SvtAv1PictureCompare, FindsAnyDifference) {
  Picture a(8192, 1), b = a;
  EXPECT_FALSE(pictures_differ(a, b));
  b[8191] = 2;  // beyond every sample: the full comparison finds it
  EXPECT_TRUE(pictures_differ(a, b));
  EXPECT_TRUE(pictures_differ(a, Picture(8190, 1)));
  EXPECT_TRUE(pictures_differ(Picture{1, 2}, Picture{1, 3}));
}

TEST(SvtAv1TestPatternWorker, DrawsAndEncodesAtTheFrameRateDroppingALargeLag) {
  base::ManualClock clock;
  const auto base = clock.now();
  auto [to_pacer, units] = base::make_channel<AccessUnit>(1000);
  auto shared = SvtAv1Shared::make(4000, std::move(to_pacer));
  FakeEncoder encoder;
  encoder.clock = &clock;
  encoder.base = base;
  encoder.stop_after_flag = shared.stop;
  encoder.stop_after = 7;
  // A slow fifth encode (200 ms, more than four intervals) resets the schedule.
  struct SlowOnce : base::Sleeper {
    base::ManualClock& clock;
    FakeEncoder& encoder;
    SlowOnce(base::ManualClock& c, FakeEncoder& e) : clock(c), encoder(e) {}
    void sleep_for(std::chrono::nanoseconds d) override {
      clock.advance(d);
      if (encoder.calls.size() == 4) clock.advance(200ms);
    }
  } sleeper(clock, encoder);
  const SvtAv1Settings settings{.width = 64, .height = 64, .fps = 30, .bitrate = 4000, .gop = 90};
  shared.keyframe_request->store(true);
  run_test_pattern_worker(encoder, shared, clock, sleeper, settings);
  ASSERT_EQ(encoder.calls.size(), 7u);
  EXPECT_TRUE(encoder.calls[0].key);
  EXPECT_FALSE(encoder.calls[1].key);
  EXPECT_EQ(encoder.calls[1].at, 33'333'333ns);
  EXPECT_EQ(encoder.calls[3].at, 99'999'999ns);
  // Due at 133 ms, it came at 333 ms: more than four intervals late, so the
  // schedule restarts from then (one cycle at once) instead of catching up.
  EXPECT_EQ(encoder.calls[4].at, 99'999'999ns + 33'333'333ns + 200ms);
  EXPECT_EQ(encoder.calls[5].at, encoder.calls[4].at);
  EXPECT_EQ(encoder.calls[6].at, encoder.calls[5].at + 33'333'333ns);
  EXPECT_EQ(units.size(), 7u);
  // The test picture's first luma byte is the ramp at its first column.
  EXPECT_EQ(encoder.calls[0].id, 16);
}

}  // namespace
}  // namespace velto::media
