// The engine as the host, with its own viewers on the shared socket, and
// headless Chromium viewers of the development server's viewer page: the
// offer, the answer, trickled candidates both ways, the connection and the
// events the window sees, a restart the viewer asks for, a kick, several
// viewers coming and going, and the share holding through faults: the
// server restarted, a viewer's browser killed, bad input from the server
// and the viewers, cut-off RTCP from a viewer's own address. The picture
// and the sound are the test's H.264 and Opus written to the tracks the
// engine publishes. Everything runs in a loopback-only namespace.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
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
#include "tests/support/media/test_opus_source.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/spoofed_udp.hpp"
#include "webrtc/rtcp/common.hpp"
#include "webrtc/srtp/srtp_session.hpp"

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
  void force_idr(Engine&, std::string_view) override {
    ++keyframe_requests;
    keyframe_wanted = true;
  }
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
  std::atomic<std::uint64_t> keyframe_requests{0};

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
      s.build_api = velto::test::loopback_session_api([this](webrtc::SettingEngine& settings) {
        settings.ice_timings.failed_after = 10s;
        settings.on_srtp_keys = [this](std::string_view ufrag, const webrtc::srtp::SrtpKeys& keys) {
          std::lock_guard lock(keys_mutex);
          srtp_keys.insert_or_assign(std::string(ufrag), keys);
        };
      });
    });
    auto params = test::start_params(server_->url(), room);
    params.codec = media::VideoCodec::H264;
    harness->send(EngineCommand::Start{params});
    harness->next_of<EngineEvent::Joined>(60s);
    pump = std::thread([this] { write_video(); });
    sound = std::thread([this] { write_sound(); });
  }

  void TearDown() override {
    stop = true;
    if (pump.joinable()) pump.join();
    if (sound.joinable()) sound.join();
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

  // A steady tone in 20 ms Opus packets to every viewer's sound track, as
  // the sound sender writes them.
  void write_sound() {
    velto::test::TestOpusSource tone;
    auto due = std::chrono::steady_clock::now();
    while (!stop) {
      auto packet = tone.next();
      harness->on_engine([&](Engine&) {
        const webrtc::rtp::SharedBytes bytes(packet.data);
        for (const auto& track : *outputs->audio_tracks.snapshot()) (void)track->write_sample(bytes, packet.duration);
      });
      due += packet.duration;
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
  // The tone is heard: its level, and the energy growing.
  void expect_hearing(const std::string& page) {
    const auto energy = number(page, "s.audio && s.audio.total_audio_energy");
    const auto heard = wait(page, fmt::format("s.audio && s.audio.codec === 'opus' && s.audio.audio_level > 0.05 && "
                                              "s.audio.total_audio_energy > {} + 0.02",
                                              energy));
    EXPECT_TRUE(reply_ok(heard)) << page << ": " << heard;
  }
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
  std::size_t connected_viewers() {
    return harness->on_engine([&](Engine& e) {
      const auto ids = e.viewers.ids();
      return static_cast<std::size_t>(
          std::ranges::count_if(ids, [&](const auto& id) { return e.viewers.is_connected(id); }));
    });
  }
  std::set<std::string> viewer_ids() {
    return harness->on_engine([](Engine& e) {
      const auto ids = e.viewers.ids();
      return std::set<std::string>(ids.begin(), ids.end());
    });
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
  // Every connection's SRTP keys by the host's ICE user fragment.
  std::mutex keys_mutex;
  std::map<std::string, webrtc::srtp::SrtpKeys> srtp_keys;
  std::optional<test::EngineHarness> harness;
  std::thread pump;
  std::thread sound;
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

// Three viewers watch and listen; a fourth joins mid-stream and decodes
// from a key frame while the three go on untouched (no new offer, no new
// connection, their picture growing); then one closes its page, one is
// kicked, and the two left watch and listen on.
TEST_F(EngineViewers, ThreeWatchAFourthJoinsMidStreamOneLeavesOneIsKickedAndTheRestWatchOn) {
  const std::vector<std::string> three = {"v1", "v2", "v3"};
  const auto ids = watching({"v1", "v2", "v3"});
  for (const auto& page : three) expect_hearing(page);
  EXPECT_EQ(connected_viewers(), 3u);
  std::map<std::string, double> offers;
  for (const auto& page : three) offers[page] = number(page, "s.offers");

  open_viewer("v4");
  const auto fourth = harness->next_of<EngineEvent::PeerJoined>(60s).peer.id;
  const auto up = wait("v4",
                       "s.connection === 'connected' && s.video && s.video.key_frames_decoded >= 1 && "
                       "s.video.frames_decoded >= 10");
  ASSERT_TRUE(reply_ok(up)) << up;
  EXPECT_EQ(peer_id("v4"), fourth);
  expect_hearing("v4");
  for (const auto& page : three) {
    SCOPED_TRACE(page);
    expect_decoding(page, 30);
    const auto same = wait(page,
                           fmt::format("s.connection === 'connected' && s.peer_connections === 1 && "
                                       "s.offers === {} && s.joins === 1",
                                       offers[page]),
                           5s);
    EXPECT_TRUE(reply_ok(same)) << same;
  }
  EXPECT_EQ(connected_viewers(), 4u);
  EXPECT_EQ(viewer_ids(), (std::set<std::string>{ids[0], ids[1], ids[2], fourth}));

  // The second closes its page; the third is kicked.
  ASSERT_TRUE(reply_ok(pages->close("v2")));
  while (harness->next_of<EngineEvent::PeerLeft>(60s).peer_id != ids[1]) {
  }
  harness->send(EngineCommand::Kick{ids[2]});
  const auto kicked = wait("v3", "s.kicked === true");
  EXPECT_TRUE(reply_ok(kicked)) << kicked;
  while (harness->next_of<EngineEvent::PeerLeft>(60s).peer_id != ids[2]) {
  }
  expect_viewers(2);
  for (const auto& page : {"v1", "v4"}) {
    SCOPED_TRACE(page);
    expect_decoding(page, 30);
    expect_hearing(page);
  }
  EXPECT_EQ(viewer_ids(), (std::set<std::string>{ids[0], fourth}));
  EXPECT_EQ(outputs->video_outs.snapshot()->size(), 2u);
  EXPECT_EQ(outputs->audio_tracks.snapshot()->size(), 2u);
}

// RTCP cut off at every length that matters, sent from the viewer's own
// address and port: first as anyone on the path can forge it (without the
// keys it cannot authenticate), then as only the viewer itself could send
// it (protected with its keys, so that the reader meets the cut). Each
// datagram is dropped whole and counted; the connection lives, and the
// viewer's own RTCP and picture go on.
TEST_F(EngineViewers, CutOffRtcpFromTheViewersAddressIsDroppedAndCountedAndTheViewerWatchesOn) {
  const auto viewer = watching({"v1"}).at(0);
  const auto [connection, host_port] = harness->on_engine([&](Engine& e) {
    return std::pair{peers->find(viewer)->connection, e.nat->udp_port};
  });
  const auto stats = [&, connection = connection] {
    return harness->on_engine([&](Engine&) { return connection->get_stats(); });
  };
  const auto dropped = [&] { return stats().all<webrtc::TransportStats>().at(0).rtcp_dropped_packets; };

  // The viewer's end of the selected pair, as the host has it.
  const auto report = stats();
  const auto pairs = report.all<webrtc::CandidatePairStats>();
  const auto remotes = report.all<webrtc::RemoteCandidateStats>();
  const auto pair = std::ranges::find_if(pairs, [](const auto& p) { return p.selected; });
  ASSERT_NE(pair, pairs.end());
  const auto remote = std::ranges::find_if(remotes, [&](const auto& c) { return c.id == pair->remote_candidate_id; });
  ASSERT_NE(remote, remotes.end());
  const auto address = boost::asio::ip::make_address(remote->address);
  ASSERT_TRUE(address.is_v4()) << "the raw socket forges IPv4 sources, not " << remote->address;
  const boost::asio::ip::udp::endpoint from(address, remote->port);
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), host_port);

  // The viewer's side of the keys: what it protects with is what the host unprotects with.
  const auto offer = harness->on_engine([&](Engine&) { return connection->local_description(); });
  ASSERT_TRUE(offer);
  std::smatch ufrag;
  ASSERT_TRUE(std::regex_search(offer->sdp, ufrag, std::regex("a=ice-ufrag:(\\S+)")));
  std::unique_ptr<webrtc::srtp::SrtpSession> as_viewer;
  {
    std::lock_guard lock(keys_mutex);
    const auto& keys = srtp_keys.at(ufrag[1].str());
    auto session = webrtc::srtp::SrtpSession::create(webrtc::srtp::SrtpKeys(keys.profile, keys.remote, keys.local));
    ASSERT_TRUE(session) << session.error().message();
    as_viewer = std::move(*session);
  }

  using Bytes = std::vector<std::uint8_t>;
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A sender SSRC of the test's own: its SRTCP indexes never meet the viewer's.
  const Bytes ssrc = {0x7e, 0x57, 0x00, 0x01};
  const Bytes empty_report = cat({{0x80, webrtc::rtcp::kReceiverReport, 0x00, 0x01}, ssrc});
  const Bytes half_block(12, 0x11), whole_block(24, 0x22);
  struct Case {
    const char* name;
    Bytes rtcp;
    bool keyed;           // protected with the viewer's keys
    std::size_t cut = 0;  // bytes cut off the end after that
  };
  const Case cases[] = {
      // Forged: they never pass the SRTCP check.
      {"forged: two bytes of a header", {0x80, 0xc9}, false},
      {"forged: a header alone", {0x81, 0xc9, 0x00, 0x07}, false},
      {"forged: a header and the sender's ssrc", cat({{0x81, 0xc9, 0x00, 0x07}, ssrc}), false},
      {"forged: half a report block", cat({{0x81, 0xc9, 0x00, 0x07}, ssrc, half_block}), false},
      {"forged: a whole report without the SRTCP trailer", cat({{0x81, 0xc9, 0x00, 0x07}, ssrc, whole_block}), false},
      // Authentic: the reader must refuse them.
      {"a block announced, none there", cat({{0x81, 0xc9, 0x00, 0x01}, ssrc}), true},
      {"half a report block", cat({{0x81, 0xc9, 0x00, 0x04}, ssrc, half_block}), true},
      {"two blocks announced, one there", cat({{0x82, 0xc9, 0x00, 0x07}, ssrc, whole_block}), true},
      {"a length field longer than the datagram", cat({{0x80, 0xc9, 0x01, 0x00}, ssrc}), true},
      {"a length field of zero", cat({{0x80, 0xc9, 0x00, 0x00}, ssrc}), true},
      {"a sender report cut in its sender info", cat({{0x80, 0xc8, 0x00, 0x02}, ssrc, {0xe0, 0x00, 0x00, 0x01}}), true},
      {"a report, then a packet cut after its header", cat({empty_report, {0x81, 0xca, 0x00, 0x02}, ssrc}), true},
      {"a report, then a PLI without its media ssrc", cat({empty_report, {0x81, 0xce, 0x00, 0x01}, ssrc}), true},
      {"a report, then a REMB whose ssrc list is cut",
       cat({empty_report,
            {0x8f, 0xce, 0x00, 0x05},
            ssrc,
            {0, 0, 0, 0, 'R', 'E', 'M', 'B', 0x02, 0x04, 0x00, 0x00},
            ssrc}),
       true},
      {"a report, then transport feedback whose status chunks are cut",
       cat({empty_report, {0x8f, 0xcd, 0x00, 0x04}, ssrc, ssrc, {0x00, 0x01, 0x00, 0x64, 0x00, 0x00, 0x01, 0x01}}),
       true},
      {"padding before the last packet", cat({{0xa0, 0xc9, 0x00, 0x01}, ssrc, empty_report}), true},
      {"a padding count past the packet", cat({{0xa0, 0xc9, 0x00, 0x02}, ssrc, {0x00, 0x00, 0x00, 0xff}}), true},
      {"a whole report whose SRTCP tag is cut by a byte", empty_report, true, 1},
      {"a whole report without its SRTCP index and tag", empty_report, true, as_viewer->rtcp_overhead()},
  };

  velto::test::SpoofedUdp raw;
  const auto send = [&](const Bytes& rtcp, bool keyed, std::size_t cut) {
    std::vector<std::byte> datagram(rtcp.size() + webrtc::srtp::SrtpSession::kMaxRtcpOverhead);
    std::ranges::transform(rtcp, datagram.begin(), [](std::uint8_t b) { return std::byte{b}; });
    std::size_t size = rtcp.size();
    if (keyed) {
      const auto protected_size = as_viewer->protect_rtcp(datagram, size);
      ASSERT_TRUE(protected_size) << protected_size.error().message();
      size = *protected_size;
    }
    datagram.resize(size - cut);
    raw.send(from, to, datagram);
  };
  // Counts reached within a generous time, whatever the machine's speed.
  const auto reaches = [](const auto& read, std::uint64_t at_least) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    auto now = read();
    while (now < at_least && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      now = read();
    }
    return now >= at_least;
  };
  (void)harness->drain();  // the connection's way up
  const auto start = dropped();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dropped();
    ASSERT_NO_FATAL_FAILURE(send(c.rtcp, c.keyed, c.cut));
    EXPECT_TRUE(reaches(dropped, before + 1)) << "not counted";
    EXPECT_EQ(harness->on_engine([&](Engine&) { return connection->connection_state(); }),
              webrtc::PeerConnectionState::Connected);
  }

  // The same keys make a compound the host reads: a report and a PLI for
  // its video, which its sender counts and the engine's feedback task turns
  // into a key frame. So the keyed rows above were refused by the reader,
  // not by the SRTCP check, and the feedback task outlived them.
  const auto video = [&] {
    for (const auto& s : stats().all<webrtc::OutboundRtpStats>()) {
      if (s.kind == "video") return s;
    }
    return webrtc::OutboundRtpStats{};
  };
  const auto [video_ssrc, plis] = [&] {
    const auto v = video();
    return std::pair{v.ssrc, v.pli_count};
  }();
  ASSERT_NE(video_ssrc, 0u);
  const std::uint64_t requests = media->keyframe_requests;
  const auto be32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  ASSERT_NO_FATAL_FAILURE(send(cat({empty_report, {0x81, 0xce, 0x00, 0x02}, ssrc, be32(video_ssrc)}), true, 0));
  EXPECT_TRUE(reaches([&] { return std::uint64_t{video().pli_count}; }, plis + 1)) << "the keyed PLI was not read";
  EXPECT_TRUE(reaches([&] { return media->keyframe_requests.load(); }, requests + 1)) << "no key frame asked";

  // The viewer's own reports still pass (none of them was counted), its
  // connection is the first one, and it decodes on.
  expect_decoding("v1", 30);
  EXPECT_EQ(dropped() - start, std::size(cases));
  const auto same = wait("v1", "s.connection === 'connected' && s.peer_connections === 1 && s.offers === 1", 5s);
  EXPECT_TRUE(reply_ok(same)) << same;
  for (const auto& event : harness->drain()) {
    EXPECT_FALSE(event.get_if<EngineEvent::PeerLeft>()) << "the viewer was torn down";
    if (const auto* c = event.get_if<EngineEvent::Connection>()) {
      EXPECT_EQ(c->state, ConnectionState::Connected) << "the connection wavered";
    }
  }
  EXPECT_EQ(viewer_ids(), (std::set<std::string>{viewer}));
  EXPECT_EQ(harness->on_engine([&](Engine&) { return peers->find(viewer)->connection; }), connection);
}

}  // namespace
}  // namespace velto::rtc::engine
