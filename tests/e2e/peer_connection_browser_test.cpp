// The stack's peer connections against real Chromium viewers: the test host
// (tests/support/host) joins a devserver room over the program's signaling
// client and streams real H.264, AV1 and Opus on one shared UDP socket; the
// viewer page decodes. Everything runs in a loopback-only namespace.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "tests/support/browser.hpp"
#include "tests/support/host/test_host.hpp"
#include "tests/support/log_capture.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

struct Room {
  Room() {
    if (auto error = enter_loopback_namespace()) throw std::runtime_error(*error);
    server.emplace();
    browser.emplace();
  }

  std::string code(const TestHostOptions& o) const { return fmt::format("{}", o.room); }

  void open_viewer(const std::string& id, const TestHostOptions& o) {
    const auto reply =
        browser->request(fmt::format(R"({{"cmd":"open","id":"{}","url":"{}/{}"}})", id, server->url(), code(o)));
    ASSERT_TRUE(reply_ok(reply)) << reply;
  }

  // Waits for `until` (JavaScript over the viewer's state `s`).
  std::string wait(const std::string& id, const std::string& until, std::chrono::milliseconds limit = 60s) {
    return browser->request(
        fmt::format(R"({{"cmd":"wait","id":"{}","until":"{}","timeout_ms":{}}})", id, until, limit.count()),
        limit + 30s);
  }

  // One number of the viewer's state, such as "s.video.frames_decoded".
  double number(const std::string& id, const std::string& expression) {
    const auto reply = browser->request(fmt::format(
        R"j({{"cmd":"eval","id":"{}","js":"window.veltoState().then(s => Number({}) || 0)"}})j", id, expression));
    const auto value = json_member(reply, "value");
    return value ? std::stod(*value) : -1;
  }

  // The stack's account of each connection (VELTO_TEST_ECHO=1 shows it).
  LogCapture log{"velto_webrtc::dtls=info,velto_webrtc::peer=debug,velto_test=info",
                 std::getenv("VELTO_TEST_ECHO") != nullptr};
  std::optional<DevServer> server;
  std::optional<BrowserHarness> browser;
};

TestHostOptions host_options(const Room& room) {
  TestHostOptions o;
  o.server = room.server->url();
  return o;
}

// Decoding as the viewer's stats count it: the first frame, then 60 more,
// at the size that was sent. The count is what proves it; a slow machine
// only takes longer (the wait's generous default), never fails it.
void expect_decoding(Room& room, const std::string& id, const TestHostOptions& o) {
  const auto first = room.wait(id, "s.video && s.video.frames_decoded >= 1");
  ASSERT_TRUE(reply_ok(first)) << first;
  const auto n = room.number(id, "s.video.frames_decoded");
  const auto more = room.wait(id, fmt::format("s.video.frames_decoded >= {}", n + 60));
  ASSERT_TRUE(reply_ok(more)) << more;
  EXPECT_EQ(room.number(id, "s.video.frame_width"), o.width);
  EXPECT_EQ(room.number(id, "s.video.frame_height"), o.height);
}

TEST(ChromiumViewers, SeveralConnectOverOneSocket) {
  Room room;
  auto o = host_options(room);
  o.viewers_before_media = 1000;  // ICE and DTLS only
  TestHost host(o);
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return r.joined || !r.error.empty(); })) << host.report().error;
  const std::vector<std::string> ids = {"v1", "v2", "v3"};
  for (const auto& id : ids) room.open_viewer(id, o);
  for (const auto& id : ids) {
    const auto reply = room.wait(id, "s.ice === 'connected' || s.ice === 'completed'");
    EXPECT_TRUE(reply_ok(reply)) << reply;
  }
  ASSERT_TRUE(host.wait_for([](const HostReport& r) {
    if (r.viewers.size() < 3) return false;
    for (const auto& v : r.viewers) {
      if (v.states.empty() || v.states.back() != webrtc::PeerConnectionState::Connected) return false;
    }
    return true;
  }));
  const auto report = host.report();
  EXPECT_EQ(report.error, "");
  for (const auto& v : report.viewers) {
    // Every viewer's selected pair leaves from the one shared port.
    const auto pairs = v.stats.all<webrtc::CandidatePairStats>();
    const auto locals = v.stats.all<webrtc::LocalCandidateStats>();
    const auto selected = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.selected; });
    ASSERT_NE(selected, pairs.end()) << v.peer_id;
    EXPECT_TRUE(selected->nominated);
    const auto local =
        std::find_if(locals.begin(), locals.end(), [&](const auto& c) { return c.id == selected->local_candidate_id; });
    ASSERT_NE(local, locals.end());
    EXPECT_EQ(local->port, report.udp_port);
  }
}

// Chromium starts ICE checks and its DTLS handshake (as client: it answers
// a=setup:active) as soon as it has the offer; with the answer held back
// until its ClientHello has arrived, that must be kept for the handshake.
TEST(ChromiumViewers, DtlsBeforeTheAnswerIsKeptForTheHandshake) {
  Room room;
  auto o = host_options(room);
  o.hold_answers = true;
  TestHost host(o);
  room.open_viewer("v1", o);
  ASSERT_TRUE(room.log.wait_for("got dtls before the answer", 60s));
  EXPECT_EQ(host.report().viewers.at(0).answers, 0u);
  host.release_answers();
  expect_decoding(room, "v1", o);
  EXPECT_TRUE(room.log.contains("got dtls before the answer"));
  EXPECT_TRUE(room.log.contains("handshake done as server: DTLSv1.2 SRTP_AEAD_AES_128_GCM"));
  EXPECT_EQ(host.report().error, "");
}

// A second offer on the running connection (same credentials, the session
// version one up): Chromium renegotiates its connection, whose answer is
// applied again, and the picture goes on.
TEST(ChromiumViewers, ALaterOfferRenegotiatesTheRunningConnection) {
  Room room;
  auto o = host_options(room);
  TestHost host(o);
  room.open_viewer("v1", o);
  expect_decoding(room, "v1", o);
  host.offer_again(0);
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return !r.viewers.empty() && r.viewers[0].answers >= 2; }))
      << host.report().error;
  const auto n = room.number("v1", "s.video.frames_decoded");
  const auto more = room.wait(
      "v1", fmt::format("s.answers >= 2 && s.video.frames_decoded >= {} && s.peer_connections === 1", n + 30));
  EXPECT_TRUE(reply_ok(more)) << more;
  const auto report = host.report();
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.viewers[0].states.back(), webrtc::PeerConnectionState::Connected);
}

// Chromium turns HEVC down (port 0) and bundles the sound alone, on the
// audio section's transport: the connection still comes up, with sound.
TEST(ChromiumViewers, AnHevcOfferTurnedDownStillGivesSound) {
  Room room;
  auto o = host_options(room);
  o.video = TestVideo::Hevc;
  TestHost host(o);
  room.open_viewer("v1", o);
  const auto sound =
      room.wait("v1", "s.connection === 'connected' && s.audio && s.audio.total_samples_received > 48000");
  ASSERT_TRUE(reply_ok(sound)) << sound;
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return !r.viewers.empty() && r.viewers[0].answers == 1; }));
  const auto report = host.report();
  EXPECT_EQ(report.error, "");
  EXPECT_NE(report.viewers[0].answer.find("m=video 0 "), std::string::npos);
}

struct CodecCase {
  const char* name;
  TestVideo video;
  bool main;          // H.264 profiles Main first
  const char* codec;  // as the viewer's stats name it
};

class ChromiumDecodes : public ::testing::TestWithParam<CodecCase> {};

TEST_P(ChromiumDecodes, TheVideoAndHearsTheTone) {
  Room room;
  auto o = host_options(room);
  o.video = GetParam().video;
  o.h264_main = GetParam().main;
  TestHost host(o);
  room.open_viewer("v1", o);
  expect_decoding(room, "v1", o);
  const auto codec =
      room.browser->request(R"j({"cmd":"eval","id":"v1","js":"window.veltoState().then(s => s.video.codec)"})j");
  EXPECT_EQ(json_member(codec, "value"), fmt::format("\"{}\"", GetParam().codec));
  if (o.video == TestVideo::H264) {
    const auto fmtp =
        room.browser->request(R"j({"cmd":"eval","id":"v1","js":"window.veltoState().then(s => s.video.fmtp)"})j");
    EXPECT_NE(json_member(fmtp, "value").value_or("").find(std::string("profile-level-id=") + h264_profile(o)),
              std::string::npos)
        << fmtp;
  }
  const auto samples = room.number("v1", "s.audio && s.audio.total_samples_received");
  const auto sound =
      room.wait("v1", fmt::format("s.audio.total_samples_received > {} && s.audio.audio_level > 0", samples + 48000));
  EXPECT_TRUE(reply_ok(sound)) << sound;
  EXPECT_EQ(host.report().error, "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChromiumDecodes,
                         ::testing::Values(CodecCase{"H264ConstrainedBaseline", TestVideo::H264, false, "H264"},
                                           CodecCase{"H264Main", TestVideo::H264, true, "H264"},
                                           CodecCase{"Av1", TestVideo::Av1, false, "AV1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChromiumViewers, ThreeDecodeAtOnceFromOneSocket) {
  Room room;
  auto o = host_options(room);
  o.viewers_before_media = 3;
  TestHost host(o);
  const std::vector<std::string> ids = {"v1", "v2", "v3"};
  for (const auto& id : ids) room.open_viewer(id, o);
  for (const auto& id : ids) expect_decoding(room, id, o);
  EXPECT_EQ(host.report().error, "");
}

// A few per cent of the first sends of video packets are lost: Chromium's
// NACKs reach the send history, the resends fill the gaps and the picture
// keeps decoding.
TEST(ChromiumViewers, NacksRepairLossAndThePictureGoesOn) {
  Room room;
  auto o = host_options(room);
  auto rng = std::make_shared<std::mt19937>(7);
  o.drop_outgoing_rtp = [rng](std::span<const std::byte> plain) {
    auto view = webrtc::rtp::RtpPacketView::parse(plain);
    // Video only: lost sound is concealed, not resent.
    return view && view->header.payload_type != 111 && (*rng)() % 100 < 3;
  };
  TestHost host(o);
  room.open_viewer("v1", o);
  expect_decoding(room, "v1", o);
  const auto nacked = room.wait("v1", "s.video.nack_count > 0");
  ASSERT_TRUE(reply_ok(nacked)) << nacked;
  const auto n = room.number("v1", "s.video.frames_decoded");
  const auto more = room.wait("v1", fmt::format("s.video.frames_decoded >= {}", n + 60));
  EXPECT_TRUE(reply_ok(more)) << more;
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return !r.viewers.empty() && r.viewers[0].nacks > 0; }));
  const auto report = host.report();
  const auto streams = report.viewers[0].stats.all<webrtc::OutboundRtpStats>();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].kind, "video");
  EXPECT_GT(streams[0].nack_count, 0u);
  EXPECT_GT(streams[0].retransmitted_packets_sent, 0u);
  EXPECT_GT(report.viewers[0].transport_feedback, 0u);  // the extension was negotiated and used
}

// A viewer that joins between key frames asks for one with a PLI; the host
// reads it from the sender's RTCP and the encoder makes one.
TEST(ChromiumViewers, AViewerWithoutAKeyFrameAsksForOneByPli) {
  Room room;
  auto o = host_options(room);
  o.viewers_before_media = 0;
  o.keyframe_on_connect = false;
  o.keyint = 100000;  // the first frame only
  TestHost host(o);
  // Frames flow before the viewer comes, so its first ones are deltas.
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return r.video_frames >= 15; }));
  room.open_viewer("v1", o);
  const auto decoding = room.wait("v1", "s.video && s.video.frames_decoded >= 30 && s.video.pli_count > 0");
  ASSERT_TRUE(reply_ok(decoding)) << decoding;
  const auto report = host.report();
  ASSERT_EQ(report.viewers.size(), 1u);
  EXPECT_GT(report.viewers[0].plis, 0u);
  EXPECT_GT(report.keyframe_requests, 0u);
  EXPECT_GT(report.viewers[0].stats.all<webrtc::OutboundRtpStats>()[0].pli_count, 0u);
}

}  // namespace
}  // namespace velto::test
