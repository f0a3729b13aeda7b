// The engine's viewers on the stack's real peer connections over a real
// session socket, without a signaling link (offers are then dropped, as
// the engine does without one): joins and older entries of the same
// client, the viewer's candidates before and after the answer, ICE restarts with their
// cooldown and limit on the engine's manual clock, and a viewer leaving
// while its media flows.

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/text.hpp"
#include "rtc/engine/encode_loop.hpp"
#include "rtc/engine/peers.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"
#include "signal/lib.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ws_test_server.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/dtls/certificate.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

// The session's settings with loopback allowed, as the tests run there.
webrtc::SettingEngine loopback_settings(std::shared_ptr<webrtc::ice::UdpMux> mux) {
  auto settings = session_settings(std::move(mux));
  settings.ip_filter = [](const webrtc::net::IpAddress& a) { return a.is_loopback() || rtc::net::usable_ip(a); };
  return settings;
}

struct Viewers {
  std::shared_ptr<MediaOutputs> outputs = std::make_shared<MediaOutputs>();
  std::shared_ptr<ViewerPeers> peers = std::make_shared<ViewerPeers>(outputs);
  EngineHarness h{[this](EngineServices& s) { s.viewers = peers; }};

  Viewers() {
    h.next_of<EngineEvent::Log>();
    h.on_engine([](Engine& e) {
      e.signal_state = SignalState::Joined;
      e.session_id = "s1";
      auto opened = open_session_socket(e.executor, 0, {});
      if (!opened) throw std::runtime_error(opened.error().message());
      auto api = build_webrtc_api(loopback_settings(opened->udp_mux), media::VideoCodec::H264, true);
      if (!api) throw std::runtime_error(api.error().message());
      const auto port = opened->udp_mux->port();
      e.nat.emplace(opened->mux_socket, opened->udp_mux, *api, port, e.now());
    });
  }
  ~Viewers() {
    h.co_on_engine([](Engine& e) -> boost::asio::awaitable<bool> {
      co_await e.hang_up();
      co_return true;
    });
  }

  EngineResult join(std::string id, std::optional<std::string> client = std::nullopt) {
    return h.co_on_engine([&](Engine& e) {
      return e.viewers.on_peer_joined(
          e, core::PeerInfo{.id = id, .name = "n", .role = core::Role::Guest, .client = client});
    });
  }
  std::expected<RestartOutcome, EngineError> restart(std::string id) {
    return h.co_on_engine([&](Engine& e) { return peers->restart_ice(e, id, "why"); });
  }
  void server(core::ServerMsg message) {
    h.co_on_engine([&](Engine& e) -> boost::asio::awaitable<bool> {
      co_await e.viewers.on_server_msg(e, std::move(message));
      co_return true;
    });
  }
  // The telemetry rows recorded so far (none is sent without a link).
  std::vector<std::string> fingerprints() {
    return h.on_engine([](Engine& e) {
      std::vector<std::string> out;
      for (const auto& row : e.obs.priority) out.push_back(*row.get_if<core::ClientMsg::Obs>()->fingerprint);
      for (const auto& row : e.obs.merged) {
        for (std::uint32_t i = 0; i < row.count; ++i)
          out.push_back(*row.msg.get_if<core::ClientMsg::Obs>()->fingerprint);
      }
      return out;
    });
  }
  std::size_t count(std::string_view fingerprint) { return std::ranges::count(fingerprints(), fingerprint); }
  std::vector<core::PeerId> ids() {
    return h.on_engine([](Engine& e) { return e.viewers.ids(); });
  }
  // The viewer's answer to its offer, as a browser writes it.
  void answer(const std::string& id) {
    const auto offer = h.on_engine([&](Engine&) { return peers->find(id)->connection->local_description()->sdp; });
    const auto certificate = *webrtc::dtls::Certificate::generate();
    server(core::ServerMsg::Answer{id, webrtc::test::write_test_answer(webrtc::test::OfferSummary::parse(offer),
                                                                       webrtc::ice::random_ice_credentials(),
                                                                       certificate->fingerprint().to_sdp())});
  }
  // The viewer's candidates the connection holds.
  std::size_t remote_candidates(const std::string& id) {
    return h.on_engine(
        [&](Engine&) { return peers->find(id)->connection->get_stats().all<webrtc::RemoteCandidateStats>().size(); });
  }
};

// The viewers with a signaling link to a server the test scripts: a server
// that announces viewers by the hundred.
struct ServerScript {
  velto::test::WsTestServer server;
  Viewers v;

  ServerScript() {
    v.h.co_on_engine([&](Engine& e) -> boost::asio::awaitable<bool> {
      auto link = co_await signal::connect_ws(fmt::format("ws://127.0.0.1:{}", server.port()),
                                              *core::RoomCode::parse("ABC123"));
      if (!link) throw std::runtime_error(link.error().message());
      // The public address is known: no join waits for STUN.
      e.nat->public_addr = rtc::net::PublicAddr{
          .label = "test", .endpoint = {boost::asio::ip::make_address_v4("203.0.113.7"), e.nat->udp_port}};
      e.signal_tx = std::move(link->tx);
      e.signal_rx = std::move(link->rx);
      // The loop takes the new link at its next pass.
      (void)e.links.state_tx.try_send(PeerStateHint{"nobody", 0});
      co_return true;
    });
    if (!server.wait_client()) throw std::runtime_error("the engine did not connect");
  }
  void joins(int from, int to) {
    for (int i = from; i < to; ++i) {
      server.send_text(fmt::format(R"({{"t":"peer_joined","peer":{{"id":"v{}","name":"n","role":"guest"}}}})", i));
    }
  }
  void leave(int i) { server.send_text(fmt::format(R"({{"t":"peer_left","peer_id":"v{}"}})", i)); }
  // The offers the server has received so far, by viewer, waiting up to
  // `limit` for `count` of them.
  std::set<std::string> offers(std::size_t count, std::chrono::seconds limit = 120s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (offered.size() < count && std::chrono::steady_clock::now() < give_up) {
      auto frame = server.next_frame(1s);
      if (!frame) continue;
      const std::string_view text = frame->data;
      if (!text.starts_with(R"({"t":"offer","to":")")) continue;
      const auto to = text.substr(19);
      offered.insert(std::string(to.substr(0, to.find('"'))));
    }
    return offered;
  }
  std::set<std::string> offered;
};

// A distinct host candidate of the viewer.
core::ServerMsg viewer_candidate(int n) {
  return core::ServerMsg::Ice{"v1", fmt::format("candidate:{} 1 udp 1 127.0.0.1 {} typ host", n, 40000 + n), "0", 0};
}

TEST(ViewerPeers, AJoinMakesAConnectionWithBothTracksAndPublishesIt) {
  Viewers v;
  ASSERT_TRUE(v.join("v1"));
  EXPECT_EQ(v.h.next_of<EngineEvent::PeerJoined>().peer.id, "v1");
  EXPECT_EQ(v.h.next_of<EngineEvent::Viewers>().count, 0u);
  const auto senders = v.h.on_engine([&](Engine&) { return v.peers->find("v1")->connection->senders().size(); });
  EXPECT_EQ(senders, 2u);
  EXPECT_EQ(v.outputs->video_outs.snapshot()->size(), 1u);
  EXPECT_EQ(v.outputs->audio_tracks.snapshot()->size(), 1u);
  // The host's own id is never a viewer.
  v.h.on_engine([](Engine& e) { e.self_id = "me"; });
  ASSERT_TRUE(v.join("me"));
  EXPECT_EQ(v.ids(), (std::vector<core::PeerId>{"v1"}));
}

TEST(ViewerPeers, OlderEntriesOfTheSameClientGoOnlyWithEightBytesExactly) {
  struct Case {
    const char* name;
    std::string first, second;
    std::vector<core::PeerId> left;
  };
  const std::vector<Case> cases = {
      {"SevenBytesNeverEvict", "abcdefg", "abcdefg", {"a", "b"}},
      {"EightBytesEvict", "abcdefgh", "abcdefgh", {"b"}},
      {"LetterCaseDiffers", "abcdefgh", "ABCDEFGH", {"a", "b"}},
  };
  for (const auto& c : cases) {
    Viewers v;
    ASSERT_TRUE(v.join("a", c.first)) << c.name;
    ASSERT_TRUE(v.join("b", c.second)) << c.name;
    EXPECT_EQ(v.ids(), c.left) << c.name;
    const bool evicted = c.left.size() == 1;
    bool saw_left = false;
    for (const auto& event : v.h.drain()) saw_left |= event == EngineEvent(EngineEvent::PeerLeft{"a"});
    EXPECT_EQ(saw_left, evicted) << c.name;
  }
}

// A viewer that joins again before its connection came up gets a new
// connection, and the cap the old one earned goes with it; other viewers
// keep theirs.
TEST(ViewerPeers, AJoinAgainReplacesAnUnconnectedEntryAndItsCap) {
  Viewers v;
  ASSERT_TRUE(v.join("v1"));
  ASSERT_TRUE(v.join("v2"));
  const auto first = v.h.on_engine([&](Engine& e) {
    e.abr.caps["v1"] = 2500;
    e.abr.caps["v2"] = 4000;
    return v.peers->find("v1")->connection;
  });
  ASSERT_TRUE(v.join("v1"));
  v.h.on_engine([&](Engine& e) {
    EXPECT_NE(v.peers->find("v1")->connection, first);
    EXPECT_EQ(e.abr.caps, (std::map<core::PeerId, std::uint32_t, std::less<>>{{"v2", 4000}}));
  });
  EXPECT_EQ(v.ids(), (std::vector<core::PeerId>{"v1", "v2"}));
}

TEST(ViewerPeers, CandidatesBeforeTheAnswerWaitAndOnlyTheNewest200AreKept) {
  Viewers v;
  ASSERT_TRUE(v.join("v1"));
  for (int i = 0; i < 250; ++i) v.server(viewer_candidate(i));
  // A viewer the host does not know is ignored.
  v.server(core::ServerMsg::Ice{"nobody", "candidate:x", "0", 0});
  const auto pending = v.h.on_engine([&](Engine&) { return v.peers->find("v1")->pending_remote_candidates; });
  ASSERT_EQ(pending.size(), 200u);
  EXPECT_TRUE(pending.front().candidate.starts_with("candidate:50 "));
  EXPECT_TRUE(pending.back().candidate.starts_with("candidate:249 "));
  EXPECT_EQ(v.ids(), (std::vector<core::PeerId>{"v1"}));
}

// Once the answer is applied, a connection takes no more than 200 of the
// viewer's candidates in all, those it kept from before the answer
// included; the rest are dropped with one warning.
TEST(ViewerPeers, AConnectionTakesAtMost200CandidatesOfItsViewer) {
  struct Case {
    const char* name;
    int before_answer, after_answer;
    std::size_t taken;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"AllAfterTheAnswer", 0, 1003, 200, 1},
      {"SplitAroundTheAnswer", 150, 100, 200, 1},
      {"BoundReachedBeforeTheAnswer", 250, 5, 200, 1},
      {"WithinTheBound", 120, 80, 200, 0},
  };
  for (const auto& c : cases) {
    velto::test::LogCapture logs("velto_rtc::peer=warn");
    Viewers v;
    ASSERT_TRUE(v.join("v1")) << c.name;
    int n = 0;
    for (; n < c.before_answer; ++n) v.server(viewer_candidate(n));
    v.answer("v1");
    for (const int end = n + c.after_answer; n < end; ++n) v.server(viewer_candidate(n));
    EXPECT_EQ(v.remote_candidates("v1"), c.taken) << c.name;
    EXPECT_EQ(logs.count("ice candidates of \"v1\" past 200 dropped"), c.warnings) << c.name;
  }
}

// A server that announces 450 viewers gets offers for the first 200; the
// other 250 are turned away, each with a telemetry row and, on the first
// and every 128th, a warning.
TEST(ViewerPeers, JoinsPastTheLimitAreRefused) {
  velto::test::LogCapture logs("velto_rtc::engine=warn");
  ServerScript script;
  script.joins(0, 450);
  // Handled after every join before it has been taken or turned away.
  script.leave(1000);
  EXPECT_EQ(script.v.h.next_of<EngineEvent::PeerLeft>(120s).peer_id, "v1000");
  EXPECT_EQ(script.offers(kMaxViewers).size(), kMaxViewers);
  EXPECT_EQ(script.v.ids().size(), kMaxViewers);
  EXPECT_EQ(script.v.count("viewer_limit"), 250u);
  EXPECT_EQ(logs.count("refused: the share holds 200 viewers already (refused=1)"), 1u);
  EXPECT_EQ(logs.count("refused: the share holds 200 viewers already (refused=129)"), 1u);
  EXPECT_EQ(logs.count("refused: the share holds 200 viewers already"), 2u);
  // A viewer that is there already is no new one.
  script.joins(0, 1);
  script.leave(1001);
  EXPECT_EQ(script.v.h.next_of<EngineEvent::PeerLeft>(120s).peer_id, "v1001");
  EXPECT_EQ(script.v.count("viewer_limit"), 250u);
}

// A departure does not wait for the joins announced before it: the viewer
// that leaves right after joining never gets a connection or an offer, and
// the departure is handled while most of the joins before it still wait.
TEST(ViewerPeers, ALeaveIsNotHeldBehindABurstOfJoins) {
  ServerScript script;
  script.joins(0, 150);
  script.leave(149);
  std::size_t joined_before = 0;
  for (;;) {
    auto event = script.v.h.next(120s);
    if (const auto* left = event.get_if<EngineEvent::PeerLeft>()) {
      EXPECT_EQ(left->peer_id, "v149");
      break;
    }
    if (event.get_if<EngineEvent::PeerJoined>()) ++joined_before;
  }
  EXPECT_LT(joined_before, 149u);
  const auto offered = script.offers(149);
  EXPECT_EQ(offered.size(), 149u);
  EXPECT_FALSE(offered.contains("v149"));
  const auto ids = script.v.ids();
  EXPECT_EQ(ids.size(), 149u);
  EXPECT_EQ(std::ranges::count(ids, "v149"), 0);
}

// A server that sends megabytes in one text: an error, a candidate and an
// answer of huge strangers, a frame of no kind, a viewer whose id and name
// are huge. Each log line and each text for the window (which logs them)
// keeps at most 2 KiB of such a text with its size; the viewer joins and the
// host stays up.
TEST(ViewerPeers, HugeTextsFromTheServerAreCutInTheLogAndTheWindowsTexts) {
  velto::test::LogCapture logs;
  ServerScript script;
  const std::string huge(2 << 20, 'x');
  const std::string viewer(2 << 20, 'v');
  const auto cut = fmt::format("{}\u2026 ({} bytes)", huge.substr(0, base::kOutsideTextBytes), huge.size());
  script.server.send_text(fmt::format(R"({{"t":"error","message":"{}"}})", huge));
  script.server.send_text(
      fmt::format(R"({{"t":"ice","from":"{}","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}})", huge));
  script.server.send_text(fmt::format(R"({{"t":"answer","from":"{}","sdp":"v=0"}})", huge));
  script.server.send_text(fmt::format(R"({{"t":"{}"}})", huge));
  script.server.send_text(
      fmt::format(R"({{"t":"peer_joined","peer":{{"id":"{}","name":"{}","role":"guest"}}}})", viewer, viewer));

  EXPECT_EQ(script.v.h.next_of<EngineEvent::Error>(120s).text, cut);
  const auto unknown = script.v.h.next_of<EngineEvent::Error>(120s).text;
  EXPECT_TRUE(unknown.starts_with("bad signaling json: unknown variant `xxx")) << unknown.substr(0, 80);
  EXPECT_TRUE(unknown.ends_with(" bytes)")) << unknown.size();
  EXPECT_EQ(script.v.h.next_of<EngineEvent::PeerJoined>(120s).peer.name, viewer);
  script.leave(1);
  EXPECT_EQ(script.v.h.next_of<EngineEvent::PeerLeft>(120s).peer_id, "v1");
  EXPECT_EQ(script.v.ids(), std::vector<core::PeerId>{viewer});

  EXPECT_EQ(logs.count(fmt::format("ice candidate of \"{}\" dropped: no such viewer", cut)), 1u);
  EXPECT_EQ(logs.count(fmt::format("answer of \"{}\" dropped: no such viewer", cut)), 1u);
  const auto ignored = logs.matching("signaling ignore frame: unknown variant `xxx");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_NE(ignored[0].find(fmt::format("raw={{\"t\":\"{}", huge.substr(0, 100))), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_LT(line.size(), 3 * base::kOutsideTextBytes) << line.substr(0, 200);
}

TEST(ViewerPeers, RestartsWaitTwentySecondsAndGiveUpAfterThree) {
  Viewers v;
  ASSERT_TRUE(v.join("v1", "client-1234"));
  const auto first_connection = v.h.on_engine([&](Engine&) { return v.peers->find("v1")->connection; });
  ASSERT_EQ(v.restart("v1"), RestartOutcome::Restarted);
  EXPECT_NE(v.h.on_engine([&](Engine&) { return v.peers->find("v1")->connection; }), first_connection);
  EXPECT_EQ(v.h.on_engine([](Engine& e) { return e.viewers.client_label("v1"); }), "client-1234");
  EXPECT_EQ(v.count("ice:restart:1"), 1u);

  v.h.advance(19s);
  EXPECT_EQ(v.restart("v1"), RestartOutcome::Cooldown);
  v.h.advance(1s);
  EXPECT_EQ(v.restart("v1"), RestartOutcome::Restarted);
  v.h.advance(20s);
  EXPECT_EQ(v.restart("v1"), RestartOutcome::Restarted);
  EXPECT_EQ(v.count("ice:restart:2"), 1u);
  EXPECT_EQ(v.count("ice:restart:3"), 1u);
  v.h.advance(1h);
  EXPECT_EQ(v.restart("v1"), RestartOutcome::GaveUp);
  EXPECT_EQ(v.restart("v1"), RestartOutcome::GaveUp);
  EXPECT_EQ(v.count("ice_fail:restart_giveup"), 2u);

  // Connected once more: the count starts again.
  v.h.on_engine([](Engine& e) { e.viewers.forget_ice_restart("v1"); });
  EXPECT_EQ(v.restart("v1"), RestartOutcome::Restarted);
  EXPECT_EQ(v.count("ice:restart:1"), 2u);
}

TEST(ViewerPeers, NothingToRestartIsGoneWithoutARecord) {
  Viewers v;
  ASSERT_TRUE(v.join("v1"));
  EXPECT_EQ(v.restart("nobody"), RestartOutcome::Gone);
  v.h.on_engine([](Engine& e) { e.signal_state = SignalState::Off; });
  EXPECT_EQ(v.restart("v1"), RestartOutcome::Gone);
  v.h.on_engine([](Engine& e) { e.signal_state = SignalState::Joined; });
  EXPECT_TRUE(v.h.on_engine([&](Engine&) { return v.peers->ice_restarts().empty(); }));
  EXPECT_EQ(v.count("ice:restart:1"), 0u);
}

TEST(ViewerPeers, ARestartThatCannotReopenTellsTheWindowTheViewerLeft) {
  Viewers v;
  ASSERT_TRUE(v.join("v1"));
  v.h.drain();
  // No API object any more: the new connection cannot be made.
  auto api = v.h.on_engine([](Engine& e) { return std::exchange(e.nat->api, nullptr); });
  const auto outcome = v.restart("v1");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "ice transport not ready");
  EXPECT_TRUE(v.ids().empty());
  EXPECT_TRUE(v.outputs->video_outs.snapshot()->empty());
  EXPECT_EQ(v.h.next_of<EngineEvent::PeerLeft>().peer_id, "v1");
  EXPECT_EQ(v.h.next_of<EngineEvent::Viewers>().count, 0u);
  v.h.on_engine([&](Engine& e) { e.nat->api = api; });
}

// A viewer leaves while frames and sound go to it. The media tasks let go
// of it before its connection closes, and its video sender writes none of
// the frames still queued for it: a write to the closed connection would
// fail and be warned about at every leave.
TEST(ViewerPeers, AViewerLeavingWhileVideoAndSoundFlowWritesNothingToItsClosedConnection) {
  velto::test::LogCapture logs("velto_rtc=warn");
  Viewers v;
  ASSERT_TRUE(v.join("v1"));
  ASSERT_TRUE(v.join("v2"));
  auto [sound_tx, sound_rx] = base::make_channel<media::AudioPacket>(32);
  v.h.on_engine([&, rx = std::move(sound_rx)](Engine& e) mutable {
    boost::asio::co_spawn(e.executor, audio_sender(std::move(rx), v.outputs), boost::asio::detached);
  });

  struct AtClose {
    bool closed = false;
    bool retired = false;
    std::size_t video_outs = 0;
    std::size_t audio_tracks = 0;
  };
  std::weak_ptr<webrtc::TrackLocal> track;
  const auto at_close = v.h.co_on_engine([&](Engine& e) -> boost::asio::awaitable<AtClose> {
    auto* peer = v.peers->find("v1");
    track = peer->video_out->track.local();
    std::weak_ptr<VideoOut> out = peer->video_out;
    auto seen = std::make_shared<AtClose>();
    peer->connection->on_connection_state_change([seen, out, outputs = v.outputs](webrtc::PeerConnectionState state) {
      if (state != webrtc::PeerConnectionState::Closed) return;
      seen->closed = true;
      if (auto held = out.lock()) seen->retired = held->retired;
      seen->video_outs = outputs->video_outs.snapshot()->size();
      seen->audio_tracks = outputs->audio_tracks.snapshot()->size();
    });
    const auto frame = [](std::uint8_t n, bool key) {
      return VideoFrame{
          33'333'333ns,
          base::Bytes(std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), n}), key,
          nullptr};
    };
    for (std::uint8_t n = 0; n < 3; ++n) (void)fan_out(*v.outputs->video_outs.snapshot(), frame(n, n == 0));
    for (int i = 0; i < 3; ++i) {
      media::AudioPacket packet;
      packet.data = base::Bytes(std::vector<std::uint8_t>{0xfc, 0xff, 0xfe});
      (void)sound_tx.try_send(std::move(packet));
    }
    core::ServerMsg left = core::ServerMsg::PeerLeft{"v1"};
    co_await e.viewers.on_server_msg(e, std::move(left));
    co_return *seen;
  });
  EXPECT_TRUE(at_close.closed);
  EXPECT_TRUE(at_close.retired) << "the video sender was told before the close";
  EXPECT_EQ(at_close.video_outs, 1u) << "only the other viewer's output is published at the close";
  EXPECT_EQ(at_close.audio_tracks, 1u);
  // The leaving viewer's sender drops what was queued and ends.
  bool ended = false;
  for (int turn = 0; turn < 100 && !ended; ++turn) {
    ended = v.h.on_engine([&](Engine&) { return track.expired(); });
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(v.ids(), (std::vector<core::PeerId>{"v2"}));
  EXPECT_EQ(logs.count(" WARN "), 0u) << ::testing::PrintToString(logs.lines());
}

// Viewers that come, restart their ICE and go, again and again, leave
// nothing behind: no entry, restart record or bitrate cap keyed by their
// ids, no published output, no registration on the shared socket, and no
// sender task or connection holding their tracks.
TEST(ViewerPeers, ManyJoinsRestartsAndLeavesLeaveNothingBehind) {
  Viewers v;
  std::vector<std::string> ufrags;
  std::vector<std::weak_ptr<webrtc::TrackLocal>> tracks;
  for (int i = 0; i < 20; ++i) {
    const auto id = fmt::format("v{}", i);
    ASSERT_TRUE(v.join(id));
    if (i % 2 == 0) {
      ASSERT_EQ(v.restart(id), RestartOutcome::Restarted);
    }
    v.h.on_engine([&](Engine& e) {
      const auto* peer = v.peers->find(id);
      tracks.push_back(peer->video_out->track.local());
      tracks.push_back(peer->audio_track);
      const auto sdp = peer->connection->local_description()->sdp;
      const auto at = sdp.find("a=ice-ufrag:") + 12;
      ufrags.push_back(sdp.substr(at, sdp.find_first_of("\r\n", at) - at));
      e.abr.caps[id] = 500;
    });
    v.server(core::ServerMsg::PeerLeft{id});
  }
  v.h.on_engine([&](Engine& e) {
    EXPECT_TRUE(e.viewers.ids().empty());
    EXPECT_TRUE(v.peers->ice_restarts().empty());
    EXPECT_TRUE(e.abr.caps.empty());
    EXPECT_TRUE(v.outputs->video_outs.snapshot()->empty());
    EXPECT_TRUE(v.outputs->audio_tracks.snapshot()->empty());
    for (const auto& ufrag : ufrags) EXPECT_FALSE(e.nat->udp_mux->is_registered(ufrag)) << ufrag;
  });
  const auto all_gone = [&] { return std::ranges::all_of(tracks, [](const auto& t) { return t.expired(); }); };
  bool gone = false;
  for (int turn = 0; turn < 100 && !gone; ++turn) gone = v.h.on_engine([&](Engine&) { return all_gone(); });
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velto::rtc::engine
