// What a viewer's answer means for the connection, on Chromium's real
// answers and on answers that break the rules; the codec choice per track;
// the registration rules of the media engine; where RTCP goes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/fixture.hpp"
#include "webrtc/api.hpp"
#include "webrtc/pc/negotiation.hpp"
#include "webrtc/pc/rtcp_routing.hpp"

namespace velto::webrtc::detail {
namespace {

// An H.264 capability whose fmtp differs only in profile-level-id and packetization-mode, the
// latter 1 unless given.
rtp::RtpCodecCapability h264(std::string_view profile, std::string_view mode = "1") {
  return {"video/H264",
          90000,
          0,
          fmt::format("level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}", mode, profile),
          {}};
}
const rtp::RtpCodecCapability kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
const rtp::RtpCodecCapability kAv1{"video/AV1", 90000, 0, "profile-id=0", {}};

// The offer as read_answer sees it, in m-line order: video under mid 0 with the given codec, audio
// under mid 1 with Opus.
std::vector<pc::OfferedSection> sections(rtp::RtpCodecCapability video) {
  return {{"0", rtp::MediaKind::Video, std::move(video)}, {"1", rtp::MediaKind::Audio, kOpus}};
}

// The answered payload type of a section, or nullopt when no codec was chosen for it.
std::optional<std::uint8_t> pt(const pc::AnsweredSection& s) {
  return s.codec ? std::optional<std::uint8_t>(s.codec->payload_type) : std::nullopt;
}

TEST(ReadAnswer, ChromiumAnswersGiveTheTrackItsPayloadType) {
  struct Row {
    const char* fixture;
    rtp::RtpCodecCapability track;
    std::optional<std::uint8_t> video;
  };
  // Each row reads one recorded answer against an offer whose video track is `track`; `video` is
  // the payload type expected for section 0. Mode 0 finds nothing in the Main answer, and the AV1
  // track finds nothing in the Baseline answer, so both expect nullopt.
  const Row rows[] = {
      // Main first: 102 is 4d001f, 104 42e01f; High (103) was dropped.
      {"sdp/chromium156_h264main.answer.sdp", h264("4d001f"), 102},
      {"sdp/chromium156_h264main.answer.sdp", h264("42e01f"), 104},
      {"sdp/chromium156_h264main.answer.sdp", h264("42001f"), 105},
      // No High in the answer: the first H.264 of the same mode stands in.
      {"sdp/chromium156_h264main.answer.sdp", h264("64001f"), 102},
      {"sdp/chromium156_h264main.answer.sdp", h264("42e01f", "0"), std::nullopt},
      {"sdp/chromium156_av1.answer.sdp", kAv1, 41},
      {"sdp/chromium156_h264base.answer.sdp", kAv1, std::nullopt},
      // HEVC rejected (port 0); audio carries the transport.
      {"sdp/chromium156_hevc.answer.sdp", {"video/H265", 90000, 0, "profile-id=1", {}}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Several rows share a fixture, so the trace names the track's fmtp line as well.
    SCOPED_TRACE(row.fixture + std::string(" ") + row.track.sdp_fmtp_line);
    auto terms = pc::read_answer(velto::test::read_fixture_text(row.fixture), sections(row.track));
    ASSERT_TRUE(terms) << terms.error().message();
    EXPECT_EQ(terms->role, dtls::DtlsRole::Server);  // Chromium answers a=setup:active
    EXPECT_FALSE(terms->ice.ufrag.empty());
    ASSERT_EQ(terms->sections.size(), 2u);
    EXPECT_EQ(pt(terms->sections[0]), row.video);
    // Audio keeps Opus 111 and transport-cc id 1 in every fixture, even where video gets no codec
    // or its section is rejected.
    EXPECT_EQ(pt(terms->sections[1]), 111);
    EXPECT_EQ(terms->sections[1].transport_cc_id, 1);
  }
  auto main =
      pc::read_answer(velto::test::read_fixture_text("sdp/chromium156_h264main.answer.sdp"), sections(h264("4d001f")));
  ASSERT_TRUE(main);
  // Only the udp candidate is of use, but the agent sorts that out.
  EXPECT_EQ(main->candidates.size(), 2u);
}

// The answer with each a=fingerprint line naming a SHA-1 digest instead.
std::string sha1_fingerprint(std::string sdp) {
  // The digest bytes are only filler: the refusal checked below is about the algorithm name.
  const std::string sha1 = "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  // Each line is replaced up to its CRLF; the search resumes one past the line's start, so the
  // rewritten line, which still begins with a=fingerprint:, is not matched again.
  for (auto at = sdp.find("a=fingerprint:"); at != std::string::npos; at = sdp.find("a=fingerprint:", at + 1)) {
    sdp.replace(at, sdp.find("\r\n", at) - at, sha1);
  }
  return sdp;
}

TEST(ReadAnswer, RefusesAnswersThatBreakTheRules) {
  const auto good = velto::test::read_fixture_text("sdp/chromium156_h264base.answer.sdp");
  // Every occurrence is replaced; resuming after the inserted text keeps a replacement that
  // contains `from` from being rewritten again.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string out = good;
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
    return out;
  };
  struct Row {
    std::string name;
    std::string sdp;
    std::string error;
  };
  const Row rows[] = {
      {"mid", edit("a=mid:1", "a=mid:7"), "sdp: answer section 1 has mid \"7\" for the offer's \"1\""},
      {"bundle", edit("a=group:BUNDLE 0 1", "a=group:BUNDLE 0"), "sdp: answer does not bundle mid 1"},
      {"rtcp-mux", edit("a=rtcp-mux\r\n", ""), "sdp: answer section 0 lacks rtcp-mux"},
      {"fingerprint", sha1_fingerprint(good), "sdp: answer fingerprint uses \"sha-1\", not sha-256"},
      {"sections", good.substr(0, good.find("m=audio")), "sdp: answer has 1 media sections for an offer of 2"},
      {"garbage", "hello", "sdp: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto terms = pc::read_answer(row.sdp, sections(h264("42e01f")));
    ASSERT_FALSE(terms);
    // starts_with lets each row fix only the start of the message; the garbage row asks for no
    // more than the "sdp: " prefix, whatever the parser then says.
    EXPECT_TRUE(terms.error().message().starts_with(row.error)) << terms.error().message();
  }
}

TEST(ChooseCodec, FollowsTheAnswersOrder) {
  // The answer's order is AV1, Baseline, Main; each track gets the entry that matches its own
  // profile, not simply the first one.
  const std::vector<rtp::RtpCodec> answered = {{45, kAv1}, {102, h264("42e01f")}, {104, h264("4d001f")}};
  EXPECT_EQ(pc::choose_codec(h264("4D001F"), answered)->payload_type, 104);  // hex digits in any case
  EXPECT_EQ(pc::choose_codec(h264("42e01f"), answered)->payload_type, 102);
  EXPECT_EQ(pc::choose_codec(kAv1, answered)->payload_type, 45);
  // Opus matches none of the video codecs, so the result is empty.
  EXPECT_FALSE(pc::choose_codec(kOpus, answered));
  // Keys match regardless of case, and spaces around names, values and separators are trimmed; an
  // absent key gives nullopt.
  EXPECT_EQ(pc::fmtp_value(" a=1 ; Packetization-Mode = 1;x", "packetization-mode"), "1");
  EXPECT_EQ(pc::fmtp_value("a=1", "b"), std::nullopt);
}

TEST(MediaEngine, RegistrationRules) {
  MediaEngine media;
  EXPECT_TRUE(media.register_codec({111, kOpus}, rtp::MediaKind::Audio));
  EXPECT_FALSE(media.register_codec({111, kAv1}, rtp::MediaKind::Video));  // one bundle, one payload type space
  // 128 lies outside the 7-bit range of an RTP payload type.
  EXPECT_FALSE(media.register_codec({128, kAv1}, rtp::MediaKind::Video));
  // A video codec is refused under the audio kind.
  EXPECT_FALSE(media.register_codec({41, kAv1}, rtp::MediaKind::Audio));
  // The same type with a zero clock rate and no fmtp is refused.
  EXPECT_FALSE(media.register_codec({41, {"video/AV1", 0, 0, "", {}}}, rtp::MediaKind::Video));
  // Only after these refusals does 41 take AV1, which shows that none of them claimed the type.
  EXPECT_TRUE(media.register_codec({41, kAv1}, rtp::MediaKind::Video));

  InterceptorRegistry interceptors;
  ASSERT_TRUE(interceptors.configure_twcc(media));
  ASSERT_TRUE(interceptors.configure_nack(media));
  ASSERT_TRUE(interceptors.configure_nack(media));  // twice adds nothing twice
  // The extension has one id in both kinds; feedback reaches codecs registered later too.
  EXPECT_EQ(media.header_extensions(rtp::MediaKind::Video), media.header_extensions(rtp::MediaKind::Audio));
  EXPECT_EQ(media.header_extensions(rtp::MediaKind::Video).front().uri, rtp::kTransportWideCcUri);
  EXPECT_TRUE(media.register_codec({102, h264("42e01f")}, rtp::MediaKind::Video));
  const std::vector<rtp::RtcpFeedback> video = {{"transport-cc", ""}, {"nack", ""}, {"nack", "pli"}};
  // Index 1 is H.264 at 102, after AV1 at 41; it lists transport-cc once, followed by nack and
  // nack pli once each, although NACK was configured twice.
  EXPECT_EQ(media.codecs(rtp::MediaKind::Video)[1].capability.rtcp_feedback, video);
  // Audio gets the transport-wide feedback but no NACK entries.
  EXPECT_EQ(media.codecs(rtp::MediaKind::Audio)[0].capability.rtcp_feedback,
            (std::vector<rtp::RtcpFeedback>{{"transport-cc", ""}}));
  // Together with TWCC's id these 13 make 14, all the ids the one-byte header form allows (1 to
  // 14), so a fifteenth is refused.
  for (int i = 0; i < 13; ++i)
    EXPECT_TRUE(media.register_header_extension(fmt::format("urn:x:{}", i), rtp::MediaKind::Video));
  EXPECT_FALSE(media.register_header_extension("urn:x:full", rtp::MediaKind::Video));
}

// A transport-wide feedback that names only a media SSRC, here one that no sender owns.
rtcp::TransportFeedback twcc_about(std::uint32_t media_ssrc) {
  rtcp::TransportFeedback f;
  f.media_ssrc = media_ssrc;
  return f;
}

TEST(RouteRtcp, MessagesGoToTheSendersTheyName) {
  // route_rtcp returns one batch per entry of ssrcs, in the same order: video's first, then
  // audio's.
  constexpr std::uint32_t kVideo = 10, kAudio = 20, kViewer = 99;
  const std::uint32_t ssrcs[] = {kVideo, kAudio};
  std::vector<rtcp::RtcpMessage> compound = {
      rtcp::ReceiverReport{kViewer, {{.ssrc = kVideo, .fraction_lost = 12}, {.ssrc = kAudio, .fraction_lost = 40}}},
      rtcp::ReceiverReport{kViewer, {}},
      rtcp::Sdes{{{kViewer, {{rtcp::kSdesCname, "v"}}}}},
      rtcp::Pli{kViewer, kVideo},
      rtcp::Fir{kViewer, 0, {{kAudio, 3}}},
      rtcp::GenericNack{kViewer, kAudio, {{5, 0}}},
      rtcp::Remb{kViewer, 500000, {kVideo, kAudio}},
      twcc_about(1234),
      rtcp::Bye{{kViewer}, std::nullopt},
      rtcp::UnknownPacket{207, 0, 8},
  };
  const auto routed = pc::route_rtcp(compound, ssrcs);
  auto kinds = [](const std::vector<rtcp::RtcpMessage>& batch) {
    std::vector<std::size_t> out;
    for (const auto& m : batch) out.push_back(m.index());
    return out;
  };
  using M = rtcp::RtcpMessage;
  // The variant index of each message kind, so batches can be compared by kind alone.
  const auto rr = M(rtcp::ReceiverReport{}).index(), sdes = M(rtcp::Sdes{}).index(), pli = M(rtcp::Pli{}).index(),
             fir = M(rtcp::Fir{}).index(), nack = M(rtcp::GenericNack{}).index(), remb = M(rtcp::Remb{}).index(),
             twcc = M(rtcp::TransportFeedback{}).index(), bye = M(rtcp::Bye{}).index();
  // The empty report, SDES, the TWCC about an unknown SSRC and BYE name no sender and reach both
  // batches; the first report's blocks and the REMB list both senders. PLI is video's, FIR and
  // NACK are audio's, and the unknown type 207 reaches neither batch.
  EXPECT_EQ(kinds(routed[0]), (std::vector{rr, rr, sdes, pli, remb, twcc, bye}));
  EXPECT_EQ(kinds(routed[1]), (std::vector{rr, rr, sdes, fir, nack, remb, twcc, bye}));
}

}  // namespace
}  // namespace velto::webrtc::detail
