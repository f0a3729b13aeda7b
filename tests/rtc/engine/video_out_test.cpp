// The per-viewer outputs: the encode loop's hand-over rules (key-only,
// await-key, full mailbox, parked key frame, backlog) and the sender task
// (order of a catch-up pass, the one-second budget, its one warning, the
// mailbox closing with the viewer, HEVC timestamps).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rtc/engine/encode_loop.hpp"
#include "rtc/engine/video_out.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;

const webrtc::rtp::RtpCodecCapability kH264{
    "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
const webrtc::rtp::RtpCodecCapability kHevc{"video/H265", 90000, 0, "profile-id=1", {}};

std::shared_ptr<VideoOut> make_out(bool hevc = false) {
  auto out = new_video_track(hevc ? kHevc : kH264, hevc);
  EXPECT_TRUE(out.has_value());
  return *out;
}

// Frames carry their number in their first byte so their order shows.
VideoFrame frame(std::uint8_t n, bool key = false) {
  return VideoFrame{33'333'333ns, base::Bytes(std::vector<std::uint8_t>{n, 0, 0, 1, 0x65}), key};
}

std::size_t queued(VideoOut& out) { return out.receiver.value->size(); }

void fill_mailbox(VideoOut& out) {
  for (std::size_t i = 0; i < kMailboxCapacity; ++i) ASSERT_TRUE(out.mailbox->try_send(frame(0)));
}

TEST(FanOut, KeyOnlyViewersGetKeysAndAwaitKeyWaitsForTheNextOne) {
  auto normal = make_out();
  auto key_only = make_out();
  auto waiting = make_out();
  key_only->key_only = true;
  waiting->await_key = true;
  const std::vector outs{normal, key_only, waiting};

  EXPECT_EQ(fan_out(outs, frame(1)), 0u);
  EXPECT_EQ(queued(*normal), 1u);
  EXPECT_EQ(queued(*key_only), 0u);
  EXPECT_EQ(queued(*waiting), 0u);

  EXPECT_EQ(fan_out(outs, frame(2, true)), 0u);
  EXPECT_FALSE(waiting->await_key);
  EXPECT_EQ(queued(*key_only), 1u);
  EXPECT_EQ(queued(*waiting), 1u);

  fan_out(outs, frame(3));
  EXPECT_EQ(queued(*normal), 3u);
  EXPECT_EQ(queued(*key_only), 1u);
  EXPECT_EQ(queued(*waiting), 2u);
}

TEST(FanOut, AFullMailboxCountsTheViewerOnceAndDropsDeltasUntilAKeyFits) {
  auto slow = make_out();
  auto fine = make_out();
  fill_mailbox(*slow);
  const std::vector outs{slow, fine};

  EXPECT_EQ(fan_out(outs, frame(1)), 1u);
  EXPECT_TRUE(slow->catching_up);
  EXPECT_TRUE(slow->catch_up.value.drop_until_key);
  EXPECT_EQ(fan_out(outs, frame(2)), 0u) << "a viewer already dropping is not counted again";
  EXPECT_EQ(queued(*fine), 2u);

  // The key frame meets the full mailbox: parked, not counted, the sender woken.
  EXPECT_EQ(fan_out(outs, frame(3, true)), 0u);
  EXPECT_TRUE(slow->catch_up.value.parked_key.has_value());
  EXPECT_TRUE(slow->catch_up.value.key_pending);
  EXPECT_FALSE(slow->catch_up.value.drop_until_key);
  EXPECT_TRUE(slow->wake.try_take());

  // Deltas after the parked key wait in the backlog, up to its limit.
  for (std::size_t i = 0; i < kBacklogLimit; ++i) EXPECT_EQ(fan_out({slow}, frame(4)), 0u);
  EXPECT_EQ(slow->catch_up.value.backlog.size(), kBacklogLimit);
  EXPECT_EQ(fan_out({slow}, frame(5)), 1u);
  EXPECT_TRUE(slow->catch_up.value.drop_until_key);

  // A second parked key frame replaces the first and clears the backlog.
  fan_out({slow}, frame(6, true));
  EXPECT_EQ(slow->catch_up.value.parked_key->data[0], 6);
  EXPECT_TRUE(slow->catch_up.value.backlog.empty());

  // Once there is room, a key frame clears the whole catch-up state.
  while (slow->receiver.value->try_recv()) {
  }
  fan_out({slow}, frame(7, true));
  EXPECT_FALSE(slow->catching_up);
  EXPECT_FALSE(slow->catch_up.value.parked_key.has_value());
  EXPECT_FALSE(slow->catch_up.value.key_pending);
}

TEST(FanOut, AClosedMailboxLosesTheFrameWithoutCountingTheViewer) {
  auto out = make_out();
  out->receiver.value.reset();
  EXPECT_EQ(fan_out({out}, frame(1)), 0u);
  EXPECT_EQ(fan_out({out}, frame(2, true)), 0u);
  EXPECT_FALSE(out->catching_up);
}

// A sender task on a single-threaded context under the manual clock; the
// gate records every frame write and can hold writes back.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { spawn(make_out()); }

  void spawn(std::shared_ptr<VideoOut> out) {
    out_ = std::move(out);
    out_->write_gate = [this](const VideoFrame& f) -> boost::asio::awaitable<std::expected<void, base::Error>> {
      written.push_back(f.data[0]);
      if (stall) co_await hold_.second.async_recv();
      if (fail) co_return std::unexpected(base::Error("socket gone"));
      co_return std::expected<void, base::Error>{};
    };
    spawn_video_sender(out_, io.get_executor(), scheduler);
  }
  void run() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  std::shared_ptr<test::TestScheduler> scheduler = std::make_shared<test::TestScheduler>();
  std::shared_ptr<VideoOut> out_;
  std::vector<int> written;
  bool stall = false;
  bool fail = false;
  std::pair<base::Sender<bool>, base::Receiver<bool>> hold_ = base::make_channel<bool>(1);
};

TEST_F(SenderTest, ACatchUpPassWritesTheMailboxThenTheParkedKeyThenTheBacklog) {
  // Three frames queued, then a key frame parked and two deltas behind it.
  for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(out_->mailbox->try_send(frame(n)));
  {
    auto& state = out_->catch_up.value;
    state.parked_key = frame(4, true);
    state.key_pending = true;
    state.backlog = {frame(5), frame(6)};
  }
  out_->catching_up = true;
  out_->wake.notify();
  run();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(out_->catching_up);
  EXPECT_FALSE(out_->catch_up.value.key_pending);
}

TEST_F(SenderTest, APassEndingWhileDroppingKeepsTheViewerCatchingUp) {
  out_->catch_up.value.drop_until_key = true;
  out_->catching_up = true;
  out_->wake.notify();
  run();
  EXPECT_TRUE(out_->catching_up);
  EXPECT_EQ(fan_out({out_}, frame(1)), 0u);
  run();
  EXPECT_TRUE(written.empty()) << "no delta reaches a viewer that waits for a key frame";
}

TEST_F(SenderTest, ASlowWriteIsAbandonedAfterOneSecondAndWarnedOnce) {
  velto::test::LogCapture logs;
  stall = true;
  ASSERT_TRUE(out_->mailbox->try_send(frame(1)));
  ASSERT_TRUE(out_->mailbox->try_send(frame(2)));
  run();
  EXPECT_EQ(written, (std::vector<int>{1}));
  scheduler->advance(999ms);
  run();
  EXPECT_EQ(written.size(), 1u);
  scheduler->advance(1ms);
  run();
  EXPECT_EQ(written, (std::vector<int>{1, 2}));
  scheduler->advance(1s);
  run();
  stall = false;
  fail = true;
  ASSERT_TRUE(out_->mailbox->try_send(frame(3)));
  run();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(logs.count("rtp write over 1s; peer is slow"), 1u);
  EXPECT_EQ(logs.count("rtp write failed"), 0u) << "a sender warns once in its life";
}

TEST_F(SenderTest, AFailedWriteIsWarnedWithItsCause) {
  velto::test::LogCapture logs;
  fail = true;
  ASSERT_TRUE(out_->mailbox->try_send(frame(1)));
  run();
  EXPECT_EQ(logs.count("rtp write failed: socket gone"), 1u);
}

TEST_F(SenderTest, TheSenderWritesWhatIsQueuedAndEndsWhenTheViewerGoes) {
  std::weak_ptr<webrtc::TrackLocal> track = out_->track.local();
  for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(out_->mailbox->try_send(frame(n)));
  // A second start takes nothing: the receiver is gone.
  spawn_video_sender(out_, io.get_executor(), scheduler);
  out_.reset();
  run();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(track.expired()) << "the task ended and let the output go";
  EXPECT_TRUE(io.stopped());
}

TEST(HevcSender, TimestampsFollowThe90kHzClockAndSequenceNumbersWrap) {
  boost::asio::io_context io;
  auto scheduler = std::make_shared<test::TestScheduler>();
  auto out = make_out(/*hevc=*/true);
  out->rtp_seq = 65535;
  spawn_video_sender(out, io.get_executor(), scheduler);
  // One VPS-sized NAL unit per frame: one single NAL unit packet each.
  const base::Bytes unit(std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0x0c});
  struct Case {
    std::chrono::nanoseconds duration;
    std::uint32_t timestamp_after;
    std::uint16_t seq_after;
  };
  for (const Case& c : {Case{33'333'333ns, 3000, 0}, Case{0ns, 3001, 1}, Case{16'666'667ns, 4501, 2}}) {
    ASSERT_TRUE(out->mailbox->try_send(VideoFrame{c.duration, unit, true}));
    io.restart();
    io.poll();
    EXPECT_EQ(out->rtp_timestamp.load(), c.timestamp_after);
    EXPECT_EQ(out->rtp_seq.load(), c.seq_after);
  }
}

}  // namespace
}  // namespace velto::rtc::engine
