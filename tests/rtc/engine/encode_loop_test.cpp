// The encode loop and the stall watchdog on a single-threaded context under
// the manual clock: first-key reports, key-frame rate windows, the one slow
// report, statistics, end reports, the parameter-set scan (H.264 only), and
// one stall report per stall.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/engine/encode_loop.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;

// 90000 is the RTP clock rate for video. The profile-level-id matches the SPS bytes that h264_key
// writes by default, which gives the "encode_key:sps:42e01f" fingerprint.
const webrtc::rtp::RtpCodecCapability kH264{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}};

base::Bytes bytes(std::vector<std::uint8_t> b) { return base::Bytes(std::move(b)); }

// SPS (profile, constraints, level), PPS and an IDR slice.
base::Bytes h264_key(std::uint8_t profile = 0x42, std::uint8_t constraints = 0xe0, std::uint8_t level = 0x1f) {
  // The SPS is 9 bytes (start code, 0x67 header, profile, constraints, level, one payload byte).
  // The PPS is 8 bytes and the IDR slice 6, so with the 4-byte and 3-byte start codes the unit is
  // 23 bytes.
  return bytes({0, 0,    0,    1,    0x67, profile, constraints, level, 0xab, 0,    0,   0,
                1, 0x68, 0xce, 0x3c, 0x80, 0,       0,           1,     0x65, 0x88, 0x84});
}
// A single non-IDR slice (header 0x41) with a 4-byte start code, 7 bytes in all.
base::Bytes h264_delta() { return bytes({0, 0, 0, 1, 0x41, 0x9a, 0x02}); }

media::AccessUnit unit(base::Bytes data, bool key, bool hold = false) {
  media::AccessUnit au;
  au.data = std::move(data);
  au.keyframe = key;
  // One frame at 60 fps, rounded to the nanosecond.
  au.duration = 16'666'667ns;
  // A held unit is what the rate report counts as holds.
  au.hold = hold;
  return au;
}

class EncodeLoopTest : public ::testing::Test {
 protected:
  // Each call takes the receiver of the current units_ channel, so tests that start a second loop
  // first replace units_ with a fresh channel.
  void start(media::VideoCodec codec = media::VideoCodec::H264) {
    EncodeLoopInputs in(std::move(units_.second), outputs, events_.first, reports_.first);
    in.current_generation = generation;
    // This matches the shared generation's initial 7, so the loop counts as current until a test
    // stores another value.
    in.generation = 7;
    in.cells = cells;
    // Which codecs skip the parameter-set scan is decided here. The tests below expect AV1 and
    // HEVC to pass through unscanned.
    in.skip_param_scan = skip_param_scan_for(codec);
    in.scheduler = scheduler;
    boost::asio::co_spawn(io, encode_loop_task(std::move(in)), boost::asio::detached);
    // Polling once lets the coroutine reach its first wait before anything is fed.
    run();
  }
  void feed(media::AccessUnit au) {
    // The channel holds 24 units, so a send only fails if the loop stopped draining it.
    ASSERT_TRUE(units_.first.try_send(std::move(au)));
    run();
  }
  void close() {
    // Overwriting the sender destroys it, which closes the loop's input so the loop ends and sends
    // its end report.
    units_.first = base::make_channel<media::AccessUnit>(1).first;  // lets go of the loop's only sender
    run();
  }
  void run() {
    // restart is needed because poll leaves the context stopped once it runs out of ready work.
    // poll never blocks, so only handlers that are ready now run.
    io.restart();
    io.poll();
  }
  std::vector<PipelineReport> reports() {
    std::vector<PipelineReport> out;
    while (auto r = reports_.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<PipelineReport> reports_with(std::string_view fingerprint) {
    std::vector<PipelineReport> out;
    for (auto& r : reports()) {
      if (r.fingerprint == fingerprint) out.push_back(std::move(r));
    }
    return out;
  }
  std::shared_ptr<VideoOut> add_viewer() {
    auto out = *new_video_track(kH264, false);
    viewers.push_back(out);
    // The whole vector is republished each time, so the loop sees every viewer added so far.
    outputs->video_outs.publish(viewers);
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<test::TestScheduler> scheduler = std::make_shared<test::TestScheduler>();
  std::shared_ptr<MediaOutputs> outputs = std::make_shared<MediaOutputs>();
  std::vector<std::shared_ptr<VideoOut>> viewers;
  // Shared with the loop, which compares its own generation against it.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  PipelineCells cells;
  std::pair<base::Sender<media::AccessUnit>, base::Receiver<media::AccessUnit>> units_ =
      base::make_channel<media::AccessUnit>(24);
  std::pair<EventSender, EventReceiver> events_ = base::make_channel<EngineEvent>(512);
  std::pair<base::Sender<PipelineReport>, base::Receiver<PipelineReport>> reports_ =
      base::make_unbounded_channel<PipelineReport>();
};

TEST_F(EncodeLoopTest, FirstKeyFrameReports) {
  struct Case {
    const char* name;
    media::VideoCodec codec;
    base::Bytes key;
    std::string fingerprint;
    std::string detail;
  };
  const base::Bytes av1 = bytes({0x12, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x24, 0xc4});
  const std::vector<Case> cases = {
      {"constrained baseline", media::VideoCodec::H264, h264_key(), "encode_key:sps:42e01f",
       "23B sps=1 pps=1 sei=0 idr=1 slc=0 oth=0"},
      {"profile byte keeps its zero", media::VideoCodec::H264, h264_key(0x0a, 0x00, 0x1f), "encode_key:sps:0a001f",
       "23B sps=1 pps=1 sei=0 idr=1 slc=0 oth=0"},
      {"no parameter sets", media::VideoCodec::H264, bytes({0, 0, 1, 0x65, 0x88}), "encode_key:nosps",
       "5B sps=0 pps=0 sei=0 idr=1 slc=0 oth=0"},
      {"av1 is not scanned", media::VideoCodec::Av1, av1, "encode_key", "9B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel per case, since close() closed the previous one.
    units_ = base::make_channel<media::AccessUnit>(24);
    start(c.codec);
    // The delta unit comes before any key frame; last_au_ms staying 0 shows it was not taken in.
    feed(unit(h264_delta(), false));  // before the first key frame: dropped, not counted
    EXPECT_EQ(cells.last_au_ms->load(), 0u);
    feed(unit(c.key, true));
    feed(unit(c.key, true));  // only the first key frame is reported
    close();
    auto keys = reports();
    // One first-key report and one end report. The second key frame and the dropped delta add no
    // report of their own.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].code, "encode_key");
    EXPECT_EQ(keys[0].fingerprint, c.fingerprint);
    EXPECT_EQ(keys[0].detail, c.detail);
    EXPECT_EQ(keys[0].generation, 7u);
    // Two frames are the two key frames; the dropped delta is not counted. "0s" because the manual
    // clock never moved.
    EXPECT_EQ(keys[1].detail, "encoder closed after 2 frames, 0s");
  }
}

TEST_F(EncodeLoopTest, ParameterSetsAreCachedForH264KeyFramesOnly) {
  auto viewer = add_viewer();
  start(media::VideoCodec::H264);
  feed(unit(h264_key(), true));
  const base::Bytes bare_key = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84});
  feed(unit(bare_key, true));
  auto& mailbox = *viewer->receiver.value;
  ASSERT_TRUE(mailbox.try_recv());
  auto second = mailbox.try_recv();
  ASSERT_TRUE(second);
  // The second key frame has no parameter sets of its own, so it goes out as 9 (SPS) + 8 (PPS) + 7
  // bytes = 24.
  EXPECT_EQ(second->data.size(), 9u + 8u + bare_key.size()) << "the cached SPS and PPS come first";

  // HEVC NAL headers are not H.264's: 0x47 would read as an H.264 SPS and be
  // put in front of the next key frame. HEVC frames go out untouched.
  units_ = base::make_channel<media::AccessUnit>(24);
  start(media::VideoCodec::Hevc);
  const base::Bytes hevc_a =
      bytes({0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x47, 0x01, 0x10, 0, 0, 0, 1, 0x26, 0x01, 0xaf});
  const base::Bytes hevc_b = bytes({0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x09});
  feed(unit(hevc_a, true));
  feed(unit(hevc_b, true));
  while (mailbox.try_recv()) {
  }
  close();
  auto key_reports = reports_with("encode_key");
  ASSERT_EQ(key_reports.size(), 1u);
  // 21 is hevc_a's length: three NAL units, each a 4-byte start code plus 3 bytes. No NAL counts
  // appear because HEVC is not scanned.
  EXPECT_EQ(key_reports[0].detail, "21B");
}

TEST_F(EncodeLoopTest, HevcFramesReachTheViewerUnchanged) {
  auto viewer = add_viewer();
  start(media::VideoCodec::Hevc);
  const base::Bytes hevc_a = bytes({0, 0, 0, 1, 0x47, 0x01, 0x10, 0, 0, 0, 1, 0x26, 0x01, 0xaf});
  const base::Bytes hevc_b = bytes({0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x09});
  feed(unit(hevc_a, true));
  feed(unit(hevc_b, true));
  auto& mailbox = *viewer->receiver.value;
  auto first = mailbox.try_recv();
  auto second = mailbox.try_recv();
  ASSERT_TRUE(first && second);
  // Sharing the buffer shows that no copy was made and no prefix added.
  EXPECT_TRUE(first->data.shares_buffer_with(hevc_a));
  EXPECT_TRUE(second->data.shares_buffer_with(hevc_b));
}

TEST_F(EncodeLoopTest, KeyFrameRateWindowsOpenAtTheNextKeyAfterEachReport) {
  start();
  // One unit a second, a key frame every third: windows open at 0, 6, 12 s.
  for (int t = 0; t <= 17; ++t) {
    // Key frames at t = 0, 3, 6, ... and one held unit at t = 4.
    feed(unit(t % 3 == 0 ? h264_key() : h264_delta(), t % 3 == 0, /*hold=*/t == 4));
    scheduler->advance(1s);
  }
  auto rates = reports_with("encode_key:rate");
  ASSERT_EQ(rates.size(), 3u);
  // frames and holds are running totals: 5, 11 and 17 units had been fed when the windows opened
  // at 0, 6 and 12 s were reported, and the single hold at t = 4 stays counted in each.
  EXPECT_EQ(rates[0].detail, "2 idr in 5s frames=5 holds=1");
  EXPECT_EQ(rates[1].detail, "2 idr in 5s frames=11 holds=1");
  EXPECT_EQ(rates[2].detail, "2 idr in 5s frames=17 holds=1");
}

TEST_F(EncodeLoopTest, TheFirstSlowViewerIsReportedOnceAndTheOthersKeepTheirFrames) {
  auto slow = add_viewer();
  auto fine = add_viewer();
  // The slow viewer's mailbox is full before the loop starts, so it cannot take any frame.
  for (std::size_t i = 0; i < kMailboxCapacity; ++i) ASSERT_TRUE(slow->mailbox->try_send(VideoFrame{}));
  std::size_t fine_got = 0;
  auto send = [&](bool key) {
    feed(key ? unit(h264_key(), true) : unit(h264_delta(), false));
    while (fine->receiver.value->try_recv()) ++fine_got;
  };
  start();
  send(true);  // parked for the slow one
  send(false);
  send(false);
  EXPECT_TRUE(reports_with("rtp_fail").empty()) << "a parked key frame and its backlog are not slowness";
  // kBacklogLimit more deltas push the slow viewer past what a parked key frame excuses, which
  // brings the single rtp_fail report.
  for (std::size_t i = 0; i < kBacklogLimit; ++i) send(false);
  auto fails = reports_with("rtp_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].code, "rtp_fail");
  // "1/2" means one slow viewer out of the two published.
  EXPECT_EQ(fails[0].detail, "1/2 slow peers, mailbox full (budget 1s per peer)");
  send(true);
  for (std::size_t i = 0; i <= kBacklogLimit; ++i) send(false);
  EXPECT_TRUE(reports_with("rtp_fail").empty()) << "one slow report per loop";
  // The fine viewer gets every unit: 3 + kBacklogLimit in the first phase, then 1 key frame +
  // (kBacklogLimit + 1) deltas.
  EXPECT_EQ(fine_got, 3 + kBacklogLimit + 1 + kBacklogLimit + 1);
}

TEST_F(EncodeLoopTest, StatisticsOnceASecondEvenWithoutViewers) {
  velto::test::LogCapture logs;
  start();
  feed(unit(h264_key(), true));
  scheduler->advance(500ms);
  feed(unit(h264_delta(), false));
  scheduler->advance(500ms);
  feed(unit(h264_delta(), false));
  // Three units over one second of manual time log as 3 fps; peers=0 because no viewer was added.
  EXPECT_EQ(logs.count("encode 3 fps frames=3 peers=0"), 1u);
  auto stats = events_.second.try_recv();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->get_if<EngineEvent::Stats>()->frames, 3u);
  EXPECT_EQ(stats->get_if<EngineEvent::Stats>()->window_frames, 3u);
}

TEST_F(EncodeLoopTest, EndReports) {
  // A loop that ends after frames.
  start();
  feed(unit(h264_key(), true));
  // 2.5 s of manual time shows as "2s" in the end report.
  scheduler->advance(2500ms);
  feed(unit(h264_delta(), false));
  close();
  // The stop cell lets the stall watchdog end after the loop.
  EXPECT_TRUE(cells.stop->load());
  auto ends = reports_with("encode_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].detail, "encoder closed after 2 frames, 2s");

  // One whose channel closes before any frame while it is still current.
  units_ = base::make_channel<media::AccessUnit>(24);
  start();
  close();
  ends = reports_with("encode_end:no_frames");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].code, "encode_end");
  EXPECT_EQ(ends[0].detail, "encoder closed after 0 frames, 0s");

  // One superseded before its first frame ends silently at its next unit.
  units_ = base::make_channel<media::AccessUnit>(24);
  start();
  // A newer generation is stored before the loop has seen any unit, so the loop is no longer
  // current.
  generation->store(8);
  feed(unit(h264_key(), true));
  // Not even an end report is sent.
  EXPECT_TRUE(reports().empty());
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3 is the generation stamped on each report, which details() checks.
    boost::asio::co_spawn(io, stall_watchdog_task(cells, reports_.first, 3, scheduler), boost::asio::detached);
    run();
  }
  void seconds(int n) {
    // Advancing one second at a time and polling after each lets every watchdog tick run in turn.
    for (int i = 0; i < n; ++i) {
      scheduler->advance(1s);
      run();
    }
  }
  void run() {
    io.restart();
    io.poll();
  }
  std::vector<std::string> details() {
    std::vector<std::string> out;
    while (auto r = reports_.second.try_recv()) {
      EXPECT_EQ(r->fingerprint, "encode_stall:quiet");
      EXPECT_EQ(r->generation, 3u);
      out.push_back(r->detail);
    }
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<test::TestScheduler> scheduler = std::make_shared<test::TestScheduler>();
  PipelineCells cells;
  std::pair<base::Sender<PipelineReport>, base::Receiver<PipelineReport>> reports_ =
      base::make_unbounded_channel<PipelineReport>();
};

TEST_F(WatchdogTest, OneReportPerStall) {
  seconds(2);
  EXPECT_TRUE(details().empty());
  seconds(1);
  // Nothing has arrived and last_au_ms is still 0, so the third quiet second is reported.
  EXPECT_EQ(details(), std::vector<std::string>{"no access unit for 3000ms, last at 0ms"});
  seconds(5);
  EXPECT_TRUE(details().empty()) << "the same stall is reported once";

  // Moving last_au_ms ends the old stall; three more quiet seconds make a new stall, which is
  // reported again.
  cells.last_au_ms->store(8000);  // units again at 8 s, then quiet
  seconds(2);
  EXPECT_TRUE(details().empty());
  seconds(1);
  EXPECT_EQ(details(), std::vector<std::string>{"no access unit for 3000ms, last at 8000ms"});
}

TEST_F(WatchdogTest, EndsWithinASecondOfTheEncodeLoop) {
  cells.stop->store(true);
  seconds(1);
  // A stopped context means the watchdog returned and left no work behind.
  EXPECT_TRUE(io.stopped());
}

// What the capture saw of a shared window reaches the window once per
// change, from the first look on; nothing once a newer pipeline started.
TEST(WindowGapTask, TellsEachChangeOnceWhileItsPipelineIsCurrent) {
  boost::asio::io_context io;
  auto scheduler = std::make_shared<test::TestScheduler>();
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(3);
  auto gap = media::make_window_gap();
  auto [events_tx, events_rx] = base::make_channel<EngineEvent>(512);
  boost::asio::co_spawn(io, window_gap_task(gap, PipelineCells{}, events_tx, generation, 3, scheduler),
                        boost::asio::detached);
  const auto told = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      scheduler->advance(kWindowGapPoll);
      io.restart();
      io.poll();
    }
    std::vector<media::WindowGap> out;
    while (auto e = events_rx.try_recv()) out.push_back(e->get_if<EngineEvent::CaptureGap>()->gap);
    return out;
  };
  using G = media::WindowGap;
  // The gap holds no value yet, so nothing is told.
  EXPECT_TRUE(told(2).empty());  // not looked at yet
  gap->store(G::NoGap);
  EXPECT_EQ(told(1), std::vector<G>{G::NoGap});
  gap->store(G::Closed);
  // Four polls of an unchanged gap produce one event.
  EXPECT_EQ(told(4), std::vector<G>{G::Closed});
  gap->store(G::NoGap);
  EXPECT_EQ(told(1), std::vector<G>{G::NoGap});
  generation->store(4);
  gap->store(G::Hidden);
  // Once the shared generation is 4, the change to Hidden is not told, and the task ends.
  EXPECT_TRUE(told(2).empty());
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace velto::rtc::engine
