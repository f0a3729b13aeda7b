/*
 * Tests parse_answer on SDP answers. Four recorded browser answers are read from fixture files;
 * for each one the ICE credentials, fingerprint, bundle, codecs, header extension ids and
 * candidates must match a row of expected values. Hand-written descriptions cover the cases the
 * fixtures lack: attributes given at session level, bare line feeds, wildcard feedback, a flood of
 * repeated payload types and feedback lines, and one exact error message for each kind of refused
 * input. Each error that names a line counts lines from 1 in the text given.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/fixture.hpp"
#include "webrtc/sdp/answer.hpp"
#include "webrtc/sdp/offer.hpp"

namespace velto::webrtc::sdp {
namespace {

// One row per fixture; name picks both the fixture file and the instance name.
struct Expected {
  const char* name;
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // a=fingerprint form
  std::vector<std::string> bundle;
  std::uint16_t video_port;
  std::vector<std::uint8_t> video_pts;
  std::vector<std::string> video_fmtp;
  std::size_t video_candidates;
  std::size_t audio_candidates;
};

// Found by googletest through argument lookup, so failure output names the row instead of dumping
// every field.
void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }

class ChromiumAnswer : public testing::TestWithParam<Expected> {};

TEST_P(ChromiumAnswer, ParsesRight) {
  const auto& e = GetParam();
  // For example, the row "av1" reads sdp/chromium156_av1.answer.sdp.
  const auto answer = parse_answer(test::read_fixture_text(std::string("sdp/chromium156_") + e.name + ".answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().message();
  // Attaches the parsed answer's debug text to every failure in this test.
  SCOPED_TRACE(debug(*answer));
  EXPECT_EQ(answer->ice_ufrag, e.ufrag);
  EXPECT_EQ(answer->ice_pwd, e.pwd);
  EXPECT_EQ(answer->fingerprint.algorithm, "sha-256");
  EXPECT_EQ(fingerprint_text(answer->fingerprint.digest), e.fingerprint);
  EXPECT_EQ(answer->setup, SetupRole::Active);
  EXPECT_FALSE(answer->ice_lite);
  EXPECT_EQ(answer->bundle_mids, e.bundle);
  ASSERT_EQ(answer->media.size(), 2u);

  const auto& video = answer->media[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.port, e.video_port);
  EXPECT_EQ(video.direction, Direction::RecvOnly);
  EXPECT_TRUE(video.rtcp_mux);
  std::vector<std::uint8_t> pts;
  std::vector<std::string> fmtp;
  // Payload types and fmtp lines are gathered in the answer's order and compared as whole lists.
  for (const auto& c : video.codecs) {
    pts.push_back(c.payload_type);
    fmtp.push_back(c.capability.sdp_fmtp_line);
  }
  EXPECT_EQ(pts, e.video_pts);
  EXPECT_EQ(fmtp, e.video_fmtp);
  EXPECT_EQ(video.candidates.size(), e.video_candidates);
  // The ids of the offer, in the answer's own order (transport-wide first).
  EXPECT_EQ(video.extension_id(rtp::kSdesMidUri), std::optional<std::uint8_t>(1));
  EXPECT_EQ(video.extension_id(rtp::kTransportWideCcUri), std::optional<std::uint8_t>(2));
  EXPECT_EQ(answer->media[1].extension_id(rtp::kSdesMidUri), std::optional<std::uint8_t>(1));
  // Feedback, clock rate and end-of-candidates are checked only for an accepted video section. The
  // hevc row is rejected with port 0 and still lists one codec, with payload type 0 and an empty
  // fmtp line.
  if (!video.rejected()) {
    const std::vector<rtp::RtcpFeedback> feedback = {
        {"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
    EXPECT_EQ(video.codecs[0].capability.rtcp_feedback, feedback);
    EXPECT_EQ(video.codecs[0].capability.clock_rate, 90000u);
    EXPECT_FALSE(video.end_of_candidates);
  }

  const auto& audio = answer->media[1];
  EXPECT_EQ(audio.mid, "1");
  ASSERT_EQ(audio.codecs.size(), 1u);
  // The fields are MIME type, clock rate, channels, fmtp line and feedback. The whole codec is
  // compared with one equality.
  const rtp::RtpCodecCapability opus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}};
  EXPECT_EQ(audio.codecs[0], (rtp::RtpCodec{111, opus}));
  EXPECT_EQ(audio.candidates.size(), e.audio_candidates);
  // Only rows whose video section has candidates check that the first one starts with the
  // candidate: prefix and is a host candidate.
  if (e.video_candidates > 0) {
    EXPECT_TRUE(video.candidates[0].starts_with("candidate:")) << video.candidates[0];
    EXPECT_NE(video.candidates[0].find(" typ host"), std::string::npos);
  }
}

// The h264main row keeps three of the offer's four H264 payload types, leaving out 103, in the
// offer's order. The h264base row keeps the order too.
INSTANTIATE_TEST_SUITE_P(
    Sdp, ChromiumAnswer,
    testing::Values(
        Expected{
            .name = "h264main",
            .ufrag = "UNTp",
            .pwd = "QMWzz/nx1JAzQ/vlBdjbbKtx",
            .fingerprint = "EF:4F:62:CB:30:A1:FE:4C:BF:8F:9D:B6:D6:DC:10:8F:BA:D7:DC:69:50:B6:8B:55:30:83:78:F4:0A:"
                           "24:63:4D",
            .bundle = {"0", "1"},
            .video_port = 50587,
            .video_pts = {102, 104, 105},
            .video_fmtp = {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
            .video_candidates = 2,
            .audio_candidates = 0},
        Expected{
            .name = "h264base",
            .ufrag = "5t+2",
            .pwd = "v/s1bUp+pFeGQSZvyY7Vjjcs",
            .fingerprint = "0D:55:D1:E7:9D:69:F9:29:DE:85:66:E0:39:C3:90:3F:00:E8:8F:05:B4:20:38:F8:54:20:6C:85:99:"
                           "7D:FA:98",
            .bundle = {"0", "1"},
            .video_port = 42218,
            .video_pts = {102, 103, 104},
            .video_fmtp = {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"},
            .video_candidates = 2,
            .audio_candidates = 0},
        Expected{
            .name = "av1",
            .ufrag = "r9SA",
            .pwd = "CLsUkcb7KvEHDb+NzgiQiv4J",
            .fingerprint = "3A:27:74:36:E8:72:02:46:8A:A3:93:E6:7B:BF:77:A9:E0:3C:81:A1:21:84:82:59:4A:7A:ED:24:9C:"
                           "54:F2:C2",
            .bundle = {"0", "1"},
            .video_port = 36906,
            .video_pts = {41},
            .video_fmtp = {"level-idx=5;profile=0;tier=0"},
            .video_candidates = 2,
            .audio_candidates = 0},
        // Chromium cannot take H265 here: it rejects the video section and
        // moves the bundle's transport to the audio section.
        Expected{
            .name = "hevc",
            .ufrag = "zAxP",
            .pwd = "KiZ44P1Xw0o8W2AOSMaNPQBj",
            .fingerprint = "81:C0:6D:9B:AF:86:0E:C7:59:99:39:AF:29:F3:A7:65:E9:79:8B:E8:1C:27:2D:47:50:81:3C:C0:00:"
                           "97:E1:A0",
            .bundle = {"1"},
            .video_port = 0,
            .video_pts = {0},
            .video_fmtp = {""},
            .video_candidates = 0,
            .audio_candidates = 2}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer with no media section parses, but it reports no transport.
TEST(Answer, WithoutMediaHasNoTransport) {
  const auto answer = parse_answer(test::read_fixture_text("sdp/chromium156_none.answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->media.empty());
  EXPECT_FALSE(answer->has_transport());
}

constexpr std::string_view kMinimal =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:passive\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n";

// Lines end in a bare line feed. Transport attributes appear only at session level. Of two
// fingerprints the sha-256 one is kept, and with no a=setup line the role is Active. Codec order
// follows the m-line (96 then 97), not the rtpmap order. The wildcard nack reaches each codec
// ahead of 97's own line. The MIME type keeps the encoding name's case. The rtpmap for 55, which
// the m-line does not list, makes no codec.
TEST(Answer, SessionLevelTransportWildcardFeedbackAndBareLineFeeds) {
  const std::string sdp =
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-lite\n"
      "a=ice-ufrag:sess\na=ice-pwd:sessionpasswordsession\n"
      "a=fingerprint:SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\na=mid:v\na=rtpmap:97 h264/90000\na=rtpmap:96 VP8/90000\n"
      "a=rtcp-fb:* nack\na=rtcp-fb:97 nack pli\na=rtpmap:55 ignored/1\na=inactive\n";
  const auto answer = parse_answer(sdp);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->ice_lite);
  EXPECT_EQ(answer->ice_ufrag, "sess");
  EXPECT_EQ(answer->fingerprint.algorithm, "sha-256");
  EXPECT_EQ(answer->setup, SetupRole::Active);  // absent: active
  const auto& m = answer->media.at(0);
  EXPECT_EQ(m.direction, Direction::Inactive);
  ASSERT_EQ(m.codecs.size(), 2u);
  EXPECT_EQ(m.codecs[0].capability.mime_type, "video/VP8");
  EXPECT_EQ(m.codecs[1].capability.mime_type, "video/h264");
  EXPECT_EQ(m.codecs[1].capability.rtcp_feedback, (std::vector<rtp::RtcpFeedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(m.codec(55), nullptr);
}

// What a hostile viewer can make of one answer stays small: a payload type
// named again on the m-line is the same codec, and wildcard feedback lines
// that would name every codec over and over are kept up to a bound.
TEST(Answer, RepeatedPayloadTypesAndFeedbackAreBounded) {
  std::string sdp = std::string(kMinimal);
  const auto at = sdp.find("RTP/SAVPF 96");
  ASSERT_NE(at, std::string::npos);
  std::string types;
  // There are 500 entries cycling through 96 to 127, which gives 32 distinct types; duplicates
  // collapse into the first appearance.
  for (int i = 0; i < 500; ++i) types += fmt::format(" {}", 96 + i % 32);
  sdp.replace(at, std::string_view("RTP/SAVPF 96").size(), "RTP/SAVPF" + types);
  // Unbounded, 2000 wildcard lines over 32 codecs would give 64000 feedback entries; the total
  // across all codecs must stop at kMaxFeedbackEntries.
  for (int i = 0; i < 2000; ++i) sdp += "a=rtcp-fb:* nack\r\n";
  const auto answer = parse_answer(sdp);
  ASSERT_TRUE(answer) << answer.error().message();
  const auto& codecs = answer->media.at(0).codecs;
  ASSERT_EQ(codecs.size(), 32u);
  EXPECT_EQ(codecs[0].payload_type, 96);
  EXPECT_EQ(codecs[31].payload_type, 127);
  std::size_t feedback = 0;
  for (const auto& c : codecs) feedback += c.capability.rtcp_feedback.size();
  EXPECT_EQ(feedback, kMaxFeedbackEntries);
  EXPECT_EQ(codecs[0].capability.mime_type, "video/VP8") << "the rest of the section is read as before";
}

TEST(Answer, RefusesWhatItCannotUse) {
  struct Row {
    const char* name;
    std::string sdp;
    std::string error;
  };
  // Replaces the first match in kMinimal. It throws if the text is not found, so a row that no
  // longer matches fails instead of testing the unedited answer.
  auto edit = [](std::string_view from, std::string_view to) {
    std::string s(kMinimal);
    const auto at = s.find(from);
    if (at == std::string::npos) throw std::logic_error(std::string(from));
    return s.replace(at, from.size(), to);
  };
  const Row rows[] = {
      {"empty", "", "sdp: empty description"},
      {"no version", "o=- 1 2 IN IP4 0.0.0.0\r\n", "sdp: line 1: not an SDP version 0 description"},
      {"garbage line", edit("s=-", "hello"), "sdp: line 3: not a type=value line"},
      {"no ufrag", edit("a=ice-ufrag:abcd\r\n", ""), "sdp: missing ice-ufrag"},
      {"no pwd", edit("a=ice-pwd:abcdefghijklmnopqrstuv\r\n", ""), "sdp: missing ice-pwd"},
      {"no fingerprint", edit("a=fingerprint:", "a=x-fingerprint:"), "sdp: missing fingerprint"},
      {"ufrag with colon", edit("ice-ufrag:abcd", "ice-ufrag:ab:cd"), "sdp: line 6: bad ice-ufrag"},
      {"short pwd", edit("ice-pwd:abcdefghijklmnopqrstuv", "ice-pwd:abc"), "sdp: line 7: bad ice-pwd"},
      {"short digest", edit(":EE:FF\r\na=setup", "\r\na=setup"), "sdp: line 8: bad fingerprint"},
      {"bad hex", edit("00:11:22", "0g:11:22"), "sdp: line 8: bad fingerprint"},
      {"unknown hash", edit("sha-256", "sha-3"), "sdp: line 8: bad fingerprint"},
      {"setup actpass", edit("setup:passive", "setup:actpass"),
       "sdp: line 9: setup \"actpass\" not allowed in an answer"},
      {"bad port", edit("m=video 9 ", "m=video 70000 "), "sdp: line 5: bad m-line port"},
      {"payload type 128", edit("SAVPF 96", "SAVPF 128"), "sdp: line 5: bad payload type"},
      {"short m-line", edit("m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9"), "sdp: line 5: bad m-line"},
      {"rtpmap without clock", edit("VP8/90000", "VP8"), "sdp: line 11: bad rtpmap"},
      {"rtpmap clock zero", edit("VP8/90000", "VP8/0"), "sdp: line 11: bad rtpmap clock rate"},
      {"rtpmap huge clock", edit("VP8/90000", "VP8/99999999999"), "sdp: line 11: bad rtpmap clock rate"},
      {"extmap id zero", std::string(kMinimal) + "a=extmap:0 urn:x\r\n", "sdp: line 12: bad extmap"},
      {"too large", std::string(kMaxAnswerSize + 1, 'a'), "sdp: answer too large"},
  };
  for (const auto& row : rows) {
    const auto answer = parse_answer(row.sdp);
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(answer.error().message(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace velto::webrtc::sdp
