// The engine as the host, with its own viewers on the shared socket, and
// headless Chromium viewers of the development server's viewer page: the
// offer, the answer, trickled candidates both ways, the connection and the
// events the window sees, a restart the viewer asks for, a kick, and the
// share holding through faults: the server restarted, a viewer's browser
// killed, bad input from the server and the viewers. The video is the
// test's H.264 written to the tracks the engine publishes. Everything runs
// in a loopback-only namespace.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "rtc/engine/peers.hpp"
#include "tests/e2e/viewer_pages.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/media/test_h264_encoder.hpp"
#include "tests/support/netns.hpp"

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
      // A vanished viewer fails after 10 s instead of 25 s.
      s.build_api = velto::test::loopback_session_api(
          [](webrtc::SettingEngine& settings) { settings.ice_timings.failed_after = 10s; });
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
  std::string wait(const std::string& id, const std::string& until, std::chrono::milliseconds limit = 60s) {
    return pages->wait(id, until, limit);
  }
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
  // Opens the pages and waits until each decodes; their peer ids, in order.
  std::vector<std::string> watching(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) open_viewer(id);
    std::vector<std::string> peer_ids;
    for (const auto& id : ids) {
      const auto up = wait(id, "s.connection === 'connected' && s.video && s.video.frames_decoded >= 10");
      EXPECT_TRUE(reply_ok(up)) << up;
      peer_ids.push_back(peer_id(id));
    }
    // The joins are seen: what comes next is the test's.
    for (std::size_t i = 0; i < ids.size(); ++i) harness->next_of<EngineEvent::PeerJoined>(60s);
    return peer_ids;
  }
  // Waits for the Viewers event that gives `count`.
  void expect_viewers(std::uint64_t count) {
    while (harness->next_of<EngineEvent::Viewers>(60s).count != count) {
    }
  }
  // Posts `text` as a frame from the server to the host.
  void send_to_host(const std::string& text) {
    std::string body;
    base::JsonWriter json(body);
    json.begin_object();
    json.member("room", fmt::format("{}", room));
    json.member("role", std::string_view("host"));
    json.member("text", text);
    json.end_object();
    const auto answer = server_->control("/_control/send", body);
    ASSERT_NE(answer.find("\"sent\":[\""), std::string::npos) << answer;
  }

  // The server's telemetry rows of the room, as its test control gives them (JSON).
  std::string telemetry() {
    return velto::test::shell(
        fmt::format("curl -sS --max-time 30 '{}/_control/telemetry?room={}'", server_->url(), room));
  }

  static DevServer* server_;
  static BrowserHarness* browser_;

  // A room of its own: the shared server keeps a room whose host left for two minutes.
  core::RoomCode room = core::RoomCode::random();
  velto::test::LogCapture log{"velto_rtc=info,velto_signal=info", std::getenv("VELTO_TEST_ECHO") != nullptr};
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
  EXPECT_EQ(harness->on_engine([&](Engine&) { return peers->find(joined.peer.id)->viewer_codec; }),
            media::VideoCodec::H264);

  // The viewer says it is stuck: a new connection and offer, and the
  // picture comes back.
  const auto first = harness->on_engine([&](Engine&) { return peers->find(joined.peer.id)->connection; });
  const auto asked = browser_->eval("v1", "window.veltoIceNeed('stuck')");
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

// A viewer whose network goes away while its signaling stays (its packets
// dropped by the namespace's own firewall): the host's side goes
// disconnected, then failed, and restarts it; the viewer takes the new offer
// and decodes again once its network is back. A page that is closed instead
// also closes its signaling socket, and the server's peer_left ends the
// viewer at once.
TEST_F(EngineViewers, AVanishedViewerFailsIsRestartedAndComesBackAndAClosedPageLeaves) {
  open_viewer("v1");
  const auto id = harness->next_of<EngineEvent::PeerJoined>(60s).peer.id;
  expect_connection(id, ConnectionState::Connected);
  expect_decoding("v1", 10);
  const auto first = harness->on_engine([&](Engine&) { return peers->find(id)->connection; });
  const auto address = pages->text("v1", "s.pair && s.pair.local_address");
  const auto port = address.substr(address.rfind(':') + 1);
  ASSERT_FALSE(port.empty()) << address;

  velto::test::shell(
      fmt::format("nft add table inet vanish && "
                  "nft add chain inet vanish out '{{ type filter hook output priority 0; policy accept; }}' && "
                  "nft add rule inet vanish out udp sport {0} drop && nft add rule inet vanish out udp dport {0} drop",
                  port));
  expect_connection(id, ConnectionState::Disconnected);
  EXPECT_EQ(harness->next_of<EngineEvent::Viewers>().count, 0u);
  expect_connection(id, ConnectionState::Failed);
  // The restart: a new connection and offer, which the viewer takes.
  const auto again = wait("v1", "s.offers >= 2 && s.connection === 'connected'");
  ASSERT_TRUE(reply_ok(again)) << again;
  velto::test::shell("nft delete table inet vanish");
  expect_connection(id, ConnectionState::Connected);
  EXPECT_NE(harness->on_engine([&](Engine&) { return peers->find(id)->connection; }), first);
  expect_decoding("v1", 30);
  const auto rows = telemetry();
  for (const auto* row : {"ice_fail:disconnected", "ice_fail:failed", "ice:restart:1", "ice:connected"}) {
    EXPECT_NE(rows.find(fmt::format("\"{}\"", row)), std::string::npos) << row;
  }
  // Connected again: the restart count starts over.
  EXPECT_FALSE(harness->on_engine([&](Engine&) { return peers->ice_restarts().contains(id); }));

  ASSERT_TRUE(reply_ok(pages->close("v1")));
  for (;;) {
    if (harness->next_of<EngineEvent::PeerLeft>(60s).peer_id == id) break;
  }
  EXPECT_TRUE(harness->on_engine([](Engine& e) { return e.viewers.ids().empty(); }));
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

// The signaling server dies and comes back on its port while two viewers
// watch: the picture goes on peer to peer while it is away, the host
// rejoins the room after its backoff, and the viewers join again and are
// served under their new ids.
TEST_F(EngineViewers, ASignalingServerRestartIsRejoinedAndTheViewersComeBack) {
  const auto before = watching({"v1", "v2"});
  harness->advance(5s);  // the link has lived longer than the backoff
  const auto port = server_->port();
  delete server_;
  server_ = nullptr;
  EXPECT_EQ(harness->next_log("signaling dropped"), "signaling dropped; reconnecting same room");
  for (const auto& page : {"v1", "v2"}) expect_decoding(page, 30);

  harness->next_log("connecting ");
  ASSERT_TRUE(harness->wait_armed_in(4s));
  server_ = new DevServer({"--port", std::to_string(port)});
  harness->advance(4s);
  harness->next_log("connecting ");
  harness->next_log("ice stun ");

  std::set<std::string> now;
  for (const auto& page : {"v1", "v2"}) {
    const auto back = wait(page, "s.joins >= 2 && s.connection === 'connected' && s.video");
    ASSERT_TRUE(reply_ok(back)) << back;
    expect_decoding(page, 30);
    now.insert(peer_id(page));
  }
  for (const auto& id : before) EXPECT_FALSE(now.contains(id)) << "the new server gave " << id << " again";
  std::set<std::string> joined;
  while (joined != now) {
    const auto peer = harness->next_of<EngineEvent::PeerJoined>(60s).peer.id;
    if (now.contains(peer)) joined.insert(peer);
  }
  // The viewers as the new server has them, no more.
  EXPECT_TRUE(harness->on_engine([&](Engine& e) {
    const auto ids = e.viewers.ids();
    return std::set<std::string>(ids.begin(), ids.end());
  }) == now);
}

// One viewer's browser dies (its renderer killed: no goodbye on either
// socket): the host sees it leave, and the other viewer watches on.
TEST_F(EngineViewers, AViewerWhoseBrowserIsKilledLeavesAndTheOtherWatchesOn) {
  const auto ids = watching({"v1", "v2"});
  const auto crashed = browser_->request(R"({"cmd":"crash","id":"v2"})");
  ASSERT_TRUE(reply_ok(crashed)) << crashed;
  while (harness->next_of<EngineEvent::PeerLeft>(60s).peer_id != ids[1]) {
  }
  expect_viewers(1);
  expect_decoding("v1", 30);
  EXPECT_EQ(harness->on_engine([&](Engine& e) { return e.viewers.ids().size(); }), 1u);
  EXPECT_EQ(harness->on_engine([&](Engine&) { return peers->find(ids[1]) == nullptr; }), true);
  EXPECT_EQ(outputs->video_outs.snapshot()->size(), 1u);
}

// Hostile and broken frames from the server, and broken answers and
// candidates relayed "from" viewers: each is dropped with a log line (a
// frame the reader cannot take also reaches the window as an error); then
// garbage datagrams at the shared port, dropped and counted. The link to the
// server stays up and the viewer watches on.
TEST_F(EngineViewers, BadInputFromTheServerAndTheViewersIsLoggedAndTheShareGoesOn) {
  const auto viewer = watching({"v1"}).at(0);
  struct Case {
    const char* name;
    std::string frame;
    std::string logged;      // in a log line
    const char* error = "";  // the start of the error the window is given, if one
  };
  const Case cases[] = {
      {"cut off", R"({"t":"answer","from":"x1")", R"(raw={"t":"answer","from":"x1")", "bad signaling json: "},
      {"no type", R"({"from":"x2"})", R"(raw={"from":"x2"})", "bad signaling json: "},
      {"unknown type", R"({"t":"reboot-x3"})", R"(raw={"t":"reboot-x3"})", "bad signaling json: "},
      {"wrong field types", R"({"t":"answer","from":7,"sdp":["x4"]})", R"(["x4"])", "bad signaling json: "},
      {"a secret in a broken frame", R"({"t":"welcome","resume":"s3cr3t-x5",)", R"("resume":"***",)",
       "bad signaling json: "},
      {"a long frame", fmt::format(R"({{"t":"x6","pad":"{}"}})", std::string(60000, 'a')), "bytes)",
       "bad signaling json: "},
      {"an answer of nobody", R"({"t":"answer","from":"nobody-x7","sdp":"v=0"})",
       R"(answer of "nobody-x7" dropped: no such viewer)"},
      {"a candidate of nobody",
       R"({"t":"ice","from":"nobody-x8","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})",
       R"(ice candidate of "nobody-x8" dropped: no such viewer)"},
      {"a broken answer of the viewer",
       fmt::format(R"({{"t":"answer","from":"{}","sdp":"v=0\r\nm=video x9\r\n"}})", viewer), "", "set remote answer"},
      {"a broken candidate of the viewer",
       fmt::format(R"({{"t":"ice","from":"{}","candidate":"candidate:1 1 udp x10"}})", viewer),
       fmt::format("ice candidate of {} dropped: invalid ice candidate", viewer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = log.count(c.logged);
    send_to_host(c.frame);
    if (*c.error) {
      const auto error = harness->next_of<EngineEvent::Error>(30s).text;
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.wait_for(c.logged, 30s, seen + 1)) << c.logged;
    }
  }
  EXPECT_FALSE(log.contains("s3cr3t")) << "a resume token reached the log";

  // Garbage at the shared UDP port from a stranger: no kind the port knows,
  // a cut-off STUN header, a cut-off RTCP report. Each is counted as dropped.
  const auto [port, dropped] = harness->on_engine([](Engine& e) {
    return std::pair{e.nat->udp_port, e.nat->udp_mux->counters().dropped};
  });
  const std::vector<std::vector<std::uint8_t>> junk = {
      {0xff, 0x00, 0x13, 0x37}, {0x00, 0x01, 0x00, 0x08, 0x21, 0x12}, {0x80, 0xc8, 0x00, 0x06}};
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& datagram : junk) {
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  ::close(fd);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::uint64_t now_dropped = dropped;
  while (now_dropped < dropped + junk.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    now_dropped = harness->on_engine([](Engine& e) { return e.nat->udp_mux->counters().dropped; });
  }
  EXPECT_GE(now_dropped, dropped + junk.size());
  expect_decoding("v1", 30);
  EXPECT_EQ(harness->on_engine([](Engine& e) { return e.signal_state; }), SignalState::Joined);
  EXPECT_EQ(harness->on_engine([&](Engine& e) { return e.viewers.ids().size(); }), 1u);
}

}  // namespace
}  // namespace velto::rtc::engine
