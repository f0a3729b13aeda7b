// The engine as the host, with its own viewers on the shared socket, and
// headless Chromium viewers of the development server's viewer page: the
// offer, the answer, trickled candidates both ways, the connection and the
// events the window sees, a restart the viewer asks for, and a kick. The
// video is the test's H.264 written to the tracks the engine publishes.
// Everything runs in a loopback-only namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "rtc/engine/peers.hpp"
#include "tests/e2e/viewer_pages.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/media/test_h264_encoder.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using velto::test::BrowserHarness;
using velto::test::DevServer;
using velto::test::json_member;
using velto::test::reply_ok;

// The media side as far as these tests need it: feedback and rebalancing go
// to the viewers, key-frame requests reach the test encoder.
class ViewerMedia final : public MediaControl {
 public:
  explicit ViewerMedia(std::shared_ptr<ViewerFeedback> feedback) : feedback_(std::move(feedback)) {}
  boost::asio::awaitable<void> start_video(Engine&) override { co_return; }
  boost::asio::awaitable<void> stop_video(Engine&) override { co_return; }
  boost::asio::awaitable<void> switch_capture(Engine&, media::CaptureTarget) override { co_return; }
  void apply_abr(Engine& engine, std::uint32_t kbps, bool) override { engine.target_kbps = kbps; }
  void force_idr(Engine&, std::string_view) override { keyframe_wanted = true; }
  boost::asio::awaitable<void> start_audio(Engine&) override { co_return; }
  boost::asio::awaitable<void> stop_audio(Engine&) override { co_return; }
  boost::asio::awaitable<void> on_capture_result(Engine&, CaptureResult) override { co_return; }
  boost::asio::awaitable<void> on_pipeline_report(Engine&, PipelineReport) override { co_return; }
  boost::asio::awaitable<void> on_peer_feedback(Engine& engine, PeerHint hint) override {
    co_await feedback_->on_peer_feedback(engine, std::move(hint));
  }
  boost::asio::awaitable<void> rebalance_viewers(Engine& engine) override {
    co_await feedback_->rebalance_viewers(engine);
  }

  std::atomic<bool> keyframe_wanted{false};

 private:
  std::shared_ptr<ViewerFeedback> feedback_;
};

// One browser and one server for every scenario of the program.
class EngineViewers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto error = velto::test::enter_loopback_namespace()) throw std::runtime_error(*error);
    server_ = new DevServer();
    browser_ = new BrowserHarness();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete server_;
  }

  void SetUp() override {
    harness.emplace([this](EngineServices& s) {
      s.viewers = peers;
      s.media = media;
      s.build_api = velto::test::loopback_session_api();
    });
    auto params = test::start_params(server_->url(), room);
    params.codec = media::VideoCodec::H264;
    harness->send(EngineCommand::Start{params});
    harness->next_of<EngineEvent::Joined>(60s);
    pump = std::thread([this] { write_video(); });
  }

  void TearDown() override {
    stop = true;
    if (pump.joinable()) pump.join();
    pages.reset();
    harness.reset();
  }

  // Main profile, as the engine offers it first with a hardware encoder;
  // a key frame every second and on every request.
  void write_video() {
    velto::test::TestH264Encoder::Options o;
    o.profile_level_id = "4d001f";
    o.keyint = 30;
    velto::test::TestH264Encoder encoder(o);
    auto due = std::chrono::steady_clock::now();
    while (!stop) {
      if (media->keyframe_wanted.exchange(false)) encoder.force_keyframe();
      auto frame = encoder.next();
      harness->on_engine([&](Engine&) {
        // A viewer in key-frame-only mode gets nothing else, as from the encode loop.
        for (const auto& out : *outputs->video_outs.snapshot()) {
          if (out->key_only && !frame.keyframe) continue;
          (void)out->track.write_sample(frame.data, frame.duration);
        }
      });
      due += frame.duration;
      std::this_thread::sleep_until(due);
    }
  }

  void open_viewer(const std::string& id) { ASSERT_NO_FATAL_FAILURE(pages->open(id, room)); }
  std::string wait(const std::string& id, const std::string& until) { return pages->wait(id, until); }
  double number(const std::string& id, const std::string& expression) { return pages->number(id, expression); }
  std::string peer_id(const std::string& page) { return pages->peer_id(page); }
  // The next Connection event of `peer` in `state`.
  void expect_connection(const std::string& peer, ConnectionState state) {
    for (;;) {
      auto c = harness->next_of<EngineEvent::Connection>(60s);
      if (c.peer_id == peer && c.state == state) return;
    }
  }
  void expect_decoding(const std::string& page, int more) { pages->expect_decoding(page, more); }

  static DevServer* server_;
  static BrowserHarness* browser_;

  // A room of its own: the shared server keeps a room whose host left for two minutes.
  core::RoomCode room = core::RoomCode::random();
  velto::test::LogCapture log{"velto_rtc=info", std::getenv("VELTO_TEST_ECHO") != nullptr};
  std::shared_ptr<MediaOutputs> outputs = std::make_shared<MediaOutputs>();
  std::shared_ptr<ViewerPeers> peers = std::make_shared<ViewerPeers>(outputs);
  std::shared_ptr<ViewerMedia> media = std::make_shared<ViewerMedia>(peers);
  std::optional<test::EngineHarness> harness;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::optional<velto::test::ViewerPages> pages{std::in_place, *browser_, server_->url()};
};

DevServer* EngineViewers::server_ = nullptr;
BrowserHarness* EngineViewers::browser_ = nullptr;

TEST_F(EngineViewers, AViewerConnectsDecodesRestartsOnRequestAndIsKicked) {
  open_viewer("v1");
  const auto joined = harness->next_of<EngineEvent::PeerJoined>(60s);
  EXPECT_EQ(harness->next_log("viewer codec", 60s), "viewer codec Some(\"H.264\")");
  expect_connection(joined.peer.id, ConnectionState::Connected);
  EXPECT_EQ(harness->next_of<EngineEvent::Viewers>().count, 1u);
  EXPECT_EQ(peer_id("v1"), joined.peer.id);
  expect_decoding("v1", 30);
  // Trickled both ways: the viewer sent candidates and got the host's.
  EXPECT_GE(number("v1", "s.remote_candidates"), 1);
  EXPECT_GE(number("v1", "s.local_candidates"), 1);
  EXPECT_EQ(harness->on_engine([&](Engine&) { return peers->find(joined.peer.id)->viewer_codec; }), 0);

  // The viewer says it is stuck: a new connection and offer, and the
  // picture comes back.
  const auto first = harness->on_engine([&](Engine&) { return peers->find(joined.peer.id)->connection; });
  const auto asked = browser_->request(R"j({"cmd":"eval","id":"v1","js":"window.veltoIceNeed('stuck')"})j");
  ASSERT_TRUE(reply_ok(asked)) << asked;
  const auto again = wait("v1", "s.offers >= 2 && s.connection === 'connected'");
  ASSERT_TRUE(reply_ok(again)) << again;
  expect_connection(joined.peer.id, ConnectionState::Connected);
  EXPECT_NE(harness->on_engine([&](Engine&) { return peers->find(joined.peer.id)->connection; }), first);
  expect_decoding("v1", 30);

  // A kick: the server tells the viewer, and its entry goes.
  harness->send(EngineCommand::Kick{joined.peer.id});
  const auto kicked = wait("v1", "s.kicked === true");
  EXPECT_TRUE(reply_ok(kicked)) << kicked;
  for (;;) {
    auto left = harness->next_of<EngineEvent::PeerLeft>(60s);
    if (left.peer_id == joined.peer.id) break;
  }
  EXPECT_TRUE(harness->on_engine([](Engine& e) { return e.viewers.ids().empty(); }));
  EXPECT_TRUE(outputs->video_outs.snapshot()->empty());
}

// Two viewers, one whose receiver reports heavy loss (injected: the stack
// resends what a NACK names, so a real lossy path reports little): it gets
// key frames only while the other keeps full video, and recovers once the
// 12 s guard has passed on the engine's clock.
TEST_F(EngineViewers, ALossyViewerGetsKeyFramesOnlyAndTheOtherKeepsFullVideo) {
  open_viewer("v1");
  open_viewer("v2");
  const auto a = harness->next_of<EngineEvent::PeerJoined>(60s).peer.id;
  const auto b = harness->next_of<EngineEvent::PeerJoined>(60s).peer.id;
  for (const auto& page : {"v1", "v2"}) {
    const auto up = wait(page, "s.connection === 'connected' && s.video && s.video.frames_decoded >= 10");
    ASSERT_TRUE(reply_ok(up)) << up;
  }
  const auto lossy = peer_id("v2");
  ASSERT_TRUE(lossy == a || lossy == b);
  const auto report_loss = [&](std::uint8_t fraction) {
    harness->co_on_engine([&](Engine& e) -> boost::asio::awaitable<bool> {
      PeerHint hint{lossy, PeerHint::Loss{fraction}};
      co_await e.media.on_peer_feedback(e, std::move(hint));
      co_return true;
    });
  };
  report_loss(60);
  EXPECT_EQ(harness->next_log("rede de", 30s), fmt::format("rede de {}: só keyframes", lossy));
  EXPECT_EQ(harness->next_of<EngineEvent::PeerIsolated>(), (EngineEvent::PeerIsolated{lossy, true}));
  const auto key_only = [&](const std::string& id) {
    return harness->on_engine([&](Engine&) { return peers->find(id)->key_only(); });
  };
  EXPECT_TRUE(key_only(lossy));
  EXPECT_FALSE(key_only(peer_id("v1")));
  expect_decoding("v1", 60);

  // Light loss within the guard changes nothing; after it, the viewer recovers.
  harness->advance(11s);
  report_loss(0);
  EXPECT_TRUE(key_only(lossy));
  harness->advance(1s);
  report_loss(0);
  EXPECT_EQ(harness->next_log("rede de", 30s), fmt::format("rede de {}: recuperou", lossy));
  EXPECT_FALSE(key_only(lossy));
}

}  // namespace
}  // namespace velto::rtc::engine
