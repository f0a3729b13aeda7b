// The per-viewer outputs: the encode loop's hand-over rules (key-only,
// await-key, full mailbox, parked key frame, backlog) and the sender task
// (order of a catch-up pass, the one-second budget, its one warning, deltas
// held after a lost frame, the mailbox closing with the viewer, HEVC
// timestamps), and the senders over the stack's own connections: paced by
// the room in the shared socket's queue, losing frames only whole, writing
// nothing more once their viewer leaves.

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rtc/engine/encode_loop.hpp"
#include "rtc/engine/video_out.hpp"
#include "rtc/webrtc_api.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/test_viewer.hpp"
#include "webrtc/api.hpp"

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
  return VideoFrame{33'333'333ns, base::Bytes(std::vector<std::uint8_t>{n, 0, 0, 1, 0x65}), key, nullptr};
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
  ASSERT_TRUE(out_->mailbox->try_send(frame(1, true)));
  ASSERT_TRUE(out_->mailbox->try_send(frame(2, true)));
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
  ASSERT_TRUE(out_->mailbox->try_send(frame(3, true)));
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

TEST_F(SenderTest, AFailedWriteCostsOnlyItsOwnFrame) {
  // Only a frame the send path loses whole holds the deltas after it back
  // (see StackViewers); a write that fails or stalls leaves the next frames
  // to be written, and a viewer that keeps stalling to the mailbox's catch-up.
  fail = true;
  ASSERT_TRUE(out_->mailbox->try_send(frame(1)));
  run();
  fail = false;
  for (std::uint8_t n = 2; n <= 3; ++n) ASSERT_TRUE(out_->mailbox->try_send(frame(n)));
  run();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3}));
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

// A frame is cut once per MIME type (spelt in any case) for every viewer,
// and as HEVC apart; a frame without shared packets is cut for its viewer.
TEST(FramePackets, OneCutPerCodecSharedByEveryViewer) {
  const webrtc::rtp::RtpCodecCapability upper{"video/H264", 90000, 0, "packetization-mode=1", {}};
  const webrtc::rtp::RtpCodecCapability lower{"video/h264", 90000, 0, "packetization-mode=1", {}};
  const webrtc::rtp::RtpCodecCapability av1{"video/AV1", 90000, 0, "", {}};
  auto h264_a = *VideoTrack::create(upper, false);
  auto h264_b = *VideoTrack::create(lower, false);
  auto av1_track = *VideoTrack::create(av1, false);
  // An IDR slice of H.264 that is also a valid AV1 temporal unit's bytes
  // would be a coincidence: the AV1 cut only has to differ.
  const base::Bytes h264(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84});
  VideoFrame f{33'333'333ns, h264, true, std::make_shared<FramePackets>()};

  const auto a = h264_a.packetize(f);
  const auto b = h264_b.packetize(f);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get()) << "the second viewer reuses the first one's cut";
  EXPECT_EQ((*a)->payload_bytes(0), (std::vector<std::byte>{std::byte{0x65}, std::byte{0x88}, std::byte{0x84}}));
  const auto other = av1_track.packetize(f);
  EXPECT_FALSE(other && other->get() == a->get()) << "another codec cuts for itself";
  EXPECT_EQ(&f.packets->hevc(f.data), &f.packets->hevc(f.data));

  VideoFrame alone = f;
  alone.packets = nullptr;
  const auto own = h264_a.packetize(alone);
  ASSERT_TRUE(own);
  EXPECT_NE(own->get(), a->get());
  EXPECT_EQ((*own)->payload_bytes(0), (*a)->payload_bytes(0));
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
    ASSERT_TRUE(out->mailbox->try_send(VideoFrame{c.duration, unit, true, nullptr}));
    io.restart();
    io.poll();
    EXPECT_EQ(out->rtp_timestamp.load(), c.timestamp_after);
    EXPECT_EQ(out->rtp_seq.load(), c.seq_after);
  }
}

// Viewers made of the stack's own layers on loopback, each with its own
// connection, output, track and sender task over one shared mux, as the
// engine has them; the senders' budget runs on the manual clock, the
// network on real time.
class StackViewers : public ::testing::Test {
 protected:
  void start(int count, webrtc::ice::UdpMuxConfig config) {
    mux = webrtc::ice::UdpMux::create(io.get_executor(), conn, config);
    auto settings = session_settings(mux);
    settings.interfaces = webrtc::test::loopback_interfaces();
    settings.ip_filter = webrtc::test::any_address;
    auto made = build_webrtc_api(std::move(settings), media::VideoCodec::H264, false);
    ASSERT_TRUE(made) << made.error().message();
    api = *made;
    for (int i = 0; i < count; ++i) {
      auto pc = *api->new_peer_connection(webrtc::PeerConnectionConfig{});
      auto out = new_video_track(video_codec_capability(media::VideoCodec::H264, false), false);
      ASSERT_TRUE(out);
      auto sender = pc->add_track((*out)->track.local());
      ASSERT_TRUE(sender);
      auto viewer = webrtc::test::TestViewer::make(io);
      // The viewer's callback holds the connection, so this one must not
      // hold the viewer: the two would keep each other alive.
      pc->on_ice_candidate([weak = std::weak_ptr(viewer)](std::optional<webrtc::ice::IceCandidateInit> c) {
        if (auto viewer = weak.lock(); viewer && c) (void)viewer->agent->add_remote_candidate(*c);
      });
      viewer->agent->on_local_candidate([pc](std::optional<webrtc::ice::IceCandidateInit> c) {
        if (c) (void)pc->add_ice_candidate(*c);
      });
      auto offer = pc->create_offer();
      ASSERT_TRUE(offer);
      ASSERT_TRUE(pc->set_local_description(*offer));
      ASSERT_TRUE(pc->set_remote_description({webrtc::SdpType::Answer, viewer->answer(offer->sdp)}));
      viewer->agent->gather();
      pcs.push_back(pc);
      ssrcs.push_back((*sender)->ssrc());
      outs.push_back(*out);
      viewers.push_back(viewer);
    }
    ASSERT_TRUE(velto::test::run_until(io, [&] {
      for (std::size_t i = 0; i < pcs.size(); ++i) {
        if (pcs[i]->connection_state() != webrtc::PeerConnectionState::Connected || !viewers[i]->srtp) return false;
      }
      return true;
    }));
    for (const auto& out : outs) spawn_video_sender(out, io.get_executor(), scheduler);
  }
  void TearDown() override {
    for (auto& v : viewers) v->close();
    if (mux) mux->close();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }

  std::vector<webrtc::test::TestViewer::Received> video_of(std::size_t i) const {
    return viewers[i]->of_ssrc(ssrcs[i]);
  }
  std::uint64_t video_packets_sent(std::size_t i) const {
    for (const auto& entry : pcs[i]->get_stats().entries) {
      if (const auto* s = std::get_if<webrtc::OutboundRtpStats>(&entry); s && s->kind == "video")
        return s->packets_sent;
    }
    return 0;
  }
  std::uint64_t frames_dropped() const {
    std::uint64_t dropped = 0;
    for (const auto& pc : pcs) {
      for (const auto& entry : pc->get_stats().entries) {
        if (const auto* s = std::get_if<webrtc::OutboundRtpStats>(&entry)) dropped += s->frames_dropped;
      }
    }
    return dropped;
  }

  boost::asio::io_context io;
  std::shared_ptr<test::TestScheduler> scheduler = std::make_shared<test::TestScheduler>();
  std::shared_ptr<velto::test::HeldUdpConn> conn = std::make_shared<velto::test::HeldUdpConn>(io);
  std::shared_ptr<webrtc::ice::UdpMux> mux;
  std::shared_ptr<webrtc::Api> api;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> pcs;
  std::vector<std::uint32_t> ssrcs;
  std::vector<std::shared_ptr<VideoOut>> outs;
  std::vector<std::shared_ptr<webrtc::test::TestViewer>> viewers;
};

// An Annex-B frame of one slice of `size` bytes (an IDR slice for a key
// frame), cut once for every viewer it is handed to, as the encode loop's.
VideoFrame coded_frame(std::size_t size, bool key) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  for (std::size_t i = 5; i < size; ++i) au.push_back(static_cast<std::uint8_t>(0x10 + i % 0xe0));
  return VideoFrame{33'333'333ns, base::Bytes(std::move(au)), key, std::make_shared<FramePackets>()};
}

std::size_t packets_of(const VideoFrame& f) {
  return webrtc::rtp::H264Packetizer().packetize(webrtc::rtp::SharedBytes(f.data), true)->payload_count();
}

// Each viewer's key frame waits for room and keeps it while it goes in
// parts, so no packet of it is lost to another viewer's parts.
class StackViewerQueues : public StackViewers, public ::testing::WithParamInterface<webrtc::ice::UdpMuxConfig> {};

TEST_P(StackViewerQueues, AKeyFrameToEveryViewerWaitsForRoomAndLosesNoDatagram) {
  ASSERT_NO_FATAL_FAILURE(start(8, GetParam()));
  const auto key = coded_frame(60'000, true);
  const auto packets = packets_of(key);
  ASSERT_GT(packets, 40u);
  ASSERT_LT(packets, 80u);
  EXPECT_EQ(fan_out(outs, key), 0u);
  ASSERT_TRUE(velto::test::run_until(io, [&] {
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (video_of(i).size() < packets) return false;
    }
    return true;
  }));
  // The payloads were cut once for all; each viewer's packets carry them
  // under its own stream (SSRC, sequence numbers).
  const auto first = video_of(0);
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    const auto got = video_of(i);
    ASSERT_EQ(got.size(), packets) << "viewer " << i;
    for (std::size_t p = 0; p < got.size(); ++p) {
      EXPECT_EQ(got[p].header.sequence_number, static_cast<std::uint16_t>(got[0].header.sequence_number + p));
      EXPECT_EQ(got[p].header.ssrc, ssrcs[i]);
      EXPECT_EQ(got[p].payload, first[p].payload) << "viewer " << i << " packet " << p;
    }
  }
  EXPECT_EQ(mux->counters().send_dropped, 0u);
  EXPECT_EQ(frames_dropped(), 0u);
}

// Frames small enough for a loopback socket's receive buffer: room for
// three of them in the whole queue (80 places for paced writers), or for
// four paced ones and less than five in all.
INSTANTIATE_TEST_SUITE_P(Queues, StackViewerQueues,
                         ::testing::Values(webrtc::ice::UdpMuxConfig{.send_queue = 160},
                                           webrtc::ice::UdpMuxConfig{.send_queue = 240, .unpaced_room = 40}),
                         [](const auto& info) { return "queue_" + std::to_string(info.param.send_queue); });

// A frame of many packets goes in parts with the engine thread's other work
// in between, and still arrives whole: in order, one timestamp, the marker
// on its last packet only.
TEST_F(StackViewers, AKeyFrameGoesInPartsWithOtherWorkBetween) {
  ASSERT_NO_FATAL_FAILURE(start(1, {}));
  const auto key = coded_frame(60'000, true);
  const auto packets = packets_of(key);
  ASSERT_GT(packets, kPacketsPerTurn);
  const auto before = mux->counters().queued;
  std::optional<std::uint64_t> queued_when_seen;
  std::function<void()> look = [&] {
    if (mux->counters().queued == before) return boost::asio::post(io, look);
    queued_when_seen = mux->counters().queued - before;
  };
  boost::asio::post(io, look);
  EXPECT_EQ(fan_out(outs, key), 0u);
  ASSERT_TRUE(velto::test::run_until(io, [&] { return video_of(0).size() >= packets; }));
  ASSERT_TRUE(queued_when_seen);
  EXPECT_LT(*queued_when_seen, packets) << "other work ran before the whole frame was queued";
  const auto got = video_of(0);
  ASSERT_EQ(got.size(), packets);
  for (std::size_t p = 0; p < got.size(); ++p) {
    EXPECT_EQ(got[p].header.sequence_number, static_cast<std::uint16_t>(got[0].header.sequence_number + p));
    EXPECT_EQ(got[p].header.timestamp, got[0].header.timestamp);
    EXPECT_EQ(got[p].header.marker, p + 1 == got.size()) << p;
  }
}

// The budget runs out between two parts of a frame: the rest is not sent,
// its sequence numbers are given up, and deltas wait for a key frame.
TEST_F(StackViewers, AFrameCutOffPastItsBudgetGivesUpTheRest) {
  velto::test::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start(1, {}));
  const auto key = coded_frame(60'000, true);
  const auto packets = packets_of(key);
  ASSERT_GT(packets, kPacketsPerTurn);
  const auto before = mux->counters().queued;
  std::function<void()> late = [&] {
    if (mux->counters().queued == before) return boost::asio::post(io, late);
    scheduler->advance(kPeerBudget + std::chrono::milliseconds(1));
  };
  boost::asio::post(io, late);
  ASSERT_TRUE(outs[0]->mailbox->try_send(key));
  ASSERT_TRUE(outs[0]->mailbox->try_send(coded_frame(3'000, false)));
  const auto next_key = coded_frame(3'000, true);
  ASSERT_TRUE(outs[0]->mailbox->try_send(next_key));
  ASSERT_TRUE(velto::test::run_until(io, [&] { return video_of(0).size() >= kPacketsPerTurn + packets_of(next_key); }));
  velto::test::run_until(
      io, [] { return false; }, std::chrono::milliseconds(100));
  const auto got = video_of(0);
  ASSERT_EQ(got.size(), kPacketsPerTurn + packets_of(next_key)) << "one part of the key frame, then the next key frame";
  EXPECT_EQ(got[kPacketsPerTurn].header.sequence_number,
            static_cast<std::uint16_t>(got[0].header.sequence_number + packets))
      << "the rest's sequence numbers were given up; the held delta took none";
  EXPECT_EQ(logs.count("rtp write over 1s; peer is slow"), 1u);
}

TEST_F(StackViewers, AFrameWithoutRoomWithinItsBudgetIsLostWholeAndDeltasWaitForAKeyFrame) {
  velto::test::LogCapture logs;
  // 60 places for paced writers: one key frame fills most of them.
  ASSERT_NO_FATAL_FAILURE(start(1, {.send_queue = 100, .unpaced_room = 40}));
  auto& out = *outs[0];
  const auto key = coded_frame(60'000, true);
  const auto packets = packets_of(key);
  ASSERT_GT(packets, 30u);
  conn->hold();  // the socket takes nothing for now
  const auto queued_before = mux->counters().queued;
  for (const auto& f : {key, coded_frame(60'000, false), coded_frame(3'000, false), coded_frame(60'000, true)}) {
    ASSERT_TRUE(out.mailbox->try_send(f));
  }
  io.restart();
  io.poll();
  const auto queued = mux->counters().queued - queued_before;
  EXPECT_TRUE(queued >= packets && queued < 2 * packets) << "the first key frame is queued, the delta waits for room";
  scheduler->advance(kPeerBudget);
  io.restart();
  io.poll();
  EXPECT_EQ(logs.count("rtp write over 1s; peer is slow"), 1u);
  EXPECT_EQ(frames_dropped(), 1u);
  conn->release();
  ASSERT_TRUE(velto::test::run_until(io, [&] { return video_of(0).size() >= 2 * packets; }));
  velto::test::run_until(
      io, [] { return false; }, std::chrono::milliseconds(100));
  const auto got = video_of(0);
  ASSERT_EQ(got.size(), 2 * packets) << "the small delta after the lost one was held back";
  const auto& first = got[0].header;
  const auto& second = got[packets].header;
  // The lost delta's sequence numbers were given up, so the viewer sees the
  // loss; the held one's were not. Both kept the RTP clock going.
  EXPECT_EQ(second.sequence_number, static_cast<std::uint16_t>(first.sequence_number + 2 * packets));
  EXPECT_EQ(second.timestamp, first.timestamp + 3 * 3000);
  EXPECT_EQ(mux->counters().send_dropped, 0u);
}

// The viewer leaves while its sender is in the middle of a key frame's parts,
// with more frames queued behind it. Retired before its connection closes
// (as the engine's leave does it), the sender writes nothing more and warns
// nothing; a connection closed under a sender that was not told is a write
// failure like any other, warned once.
TEST_F(StackViewers, AViewerLeavingInTheMiddleOfAFrameWritesNothingMore) {
  struct Case {
    const char* name;
    bool retired;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {{"RetiredFirst", true, 0}, {"ClosedUnderTheSender", false, 1}};
  ASSERT_NO_FATAL_FAILURE(start(static_cast<int>(cases.size()), {}));
  const auto key = coded_frame(120'000, true);
  ASSERT_GT(packets_of(key), 2 * kPacketsPerTurn);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    velto::test::LogCapture logs;
    const auto before = mux->counters().queued;
    std::optional<std::uint64_t> sent_at_leave;
    bool closed = false;
    std::function<void()> leave = [&] {
      if (mux->counters().queued == before) return boost::asio::post(io, leave);
      sent_at_leave = video_packets_sent(i);
      if (c.retired) outs[i]->retired = true;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            co_await pcs[i]->close();
            closed = true;
          },
          boost::asio::detached);
    };
    boost::asio::post(io, leave);
    for (const auto& f : {key, coded_frame(3'000, false), coded_frame(3'000, true)}) {
      ASSERT_TRUE(outs[i]->mailbox->try_send(f)) << c.name;
    }
    ASSERT_TRUE(velto::test::run_until(io, [&] { return closed; })) << c.name;
    // What the sender does with the frames behind needs no network.
    io.restart();
    io.poll();
    EXPECT_EQ(outs[i]->mailbox->free_slots(), kMailboxCapacity) << c.name << ": every queued frame was taken";
    ASSERT_TRUE(sent_at_leave) << c.name;
    EXPECT_GT(*sent_at_leave, 0u) << c.name;
    EXPECT_LT(*sent_at_leave, packets_of(key)) << c.name << ": the viewer left in the middle of the frame";
    if (c.retired) {
      EXPECT_EQ(video_packets_sent(i), *sent_at_leave) << c.name << ": nothing written after the leave";
    }
    EXPECT_EQ(logs.count("rtp write failed: track: every connection of the track is closed"), c.warnings) << c.name;
    EXPECT_EQ(logs.count("rtp write"), c.warnings) << c.name;
  }
}

}  // namespace
}  // namespace velto::rtc::engine
