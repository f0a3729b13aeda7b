/*
 * Tests write_offer. A fixed input is built with one video and one audio section, and the text it
 * produces must equal a golden fixture file byte for byte. Each golden case changes only the video
 * codec list, and an empty list drops both sections. Further tests check that the
 * end-of-candidates marker follows the first section's candidates only. They also check that a
 * field which would break SDP syntax is refused with an "sdp: bad" message that never shows the
 * ICE password.
 */
#include <gtest/gtest.h>

#include "tests/support/fixture.hpp"
#include "webrtc/sdp/offer.hpp"

namespace velto::webrtc::sdp {
namespace {

// Every video codec in these tests carries this feedback list in this order, and the golden text
// lists it the same way.
const std::vector<rtp::RtcpFeedback> kVideoFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};

// Only the payload type and profile-level-id vary. Channels stay 0 for video.
rtp::RtpCodec h264(std::uint8_t pt, std::string_view profile_level_id) {
  return rtp::RtpCodec{
      pt,
      {"video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + std::string(profile_level_id),
       kVideoFeedback}};
}

// The fixed input behind the golden files (and the answers Chromium gave to them).
OfferInput fixed_input(std::vector<rtp::RtpCodec> video_codecs) {
  // Every value is fixed so that the written text is the same on each run and can equal the golden
  // files.
  OfferInput in;
  in.session_id = 4611686018427387904ULL + 12345;
  in.session_version = 2;
  in.ice_ufrag = "Vx9q";
  in.ice_pwd = "k2P8sd0Lw3Zr7Qm1Yt5Nc6Hb";
  // The digest bytes run from 0xA0 to 0xBF.
  for (int i = 0; i < 32; ++i) in.fingerprint_sha256[i] = std::byte(0xA0 + i);
  in.cname = "velto-cname-1";
  // Both sections offer the transport-wide extension at id 1.
  const std::vector<rtp::RtpHeaderExtension> ext = {{1, std::string(rtp::kTransportWideCcUri)}};
  // With no video codecs neither section is added, not even audio; this is the "none" golden case.
  if (!video_codecs.empty()) {
    in.media.push_back(
        OfferMedia{rtp::MediaKind::Video, "0", std::move(video_codecs), ext, "velto", "video", 0x11223344});
    in.media.push_back(
        OfferMedia{rtp::MediaKind::Audio,
                   "1",
                   {rtp::RtpCodec{111, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}}}},
                   ext,
                   "velto",
                   "audio",
                   0x55667788});
  }
  in.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  return in;
}

struct GoldenCase {
  const char* name;
  std::vector<rtp::RtpCodec> video;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class OfferGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(OfferGolden, MatchesTheTextChromiumAccepted) {
  const auto& c = GetParam();
  // The comparison is exact, so any change in spacing, order or line endings fails against
  // sdp/offer_<name>.sdp.
  const auto offer = write_offer(fixed_input(c.video));
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(*offer, test::read_fixture_text(std::string("sdp/offer_") + c.name + ".sdp"));
}

// h264main and h264base offer the same four profiles in a different order under the same payload
// types. av1 and hevc each offer a single codec.
INSTANTIATE_TEST_SUITE_P(
    Sdp, OfferGolden,
    testing::Values(
        GoldenCase{"h264main", {h264(102, "4d001f"), h264(103, "64001f"), h264(104, "42e01f"), h264(105, "42001f")}},
        GoldenCase{"h264base", {h264(102, "42e01f"), h264(103, "42001f"), h264(104, "4d001f"), h264(105, "64001f")}},
        GoldenCase{"av1", {rtp::RtpCodec{41, {"video/AV1", 90000, 0, "profile-id=0", kVideoFeedback}}}},
        GoldenCase{"hevc", {rtp::RtpCodec{126, {"video/H265", 90000, 0, "profile-id=1", kVideoFeedback}}}},
        GoldenCase{"none", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Offer, EndOfCandidatesFollowsTheCandidatesOfTheFirstSectionOnly) {
  auto in = fixed_input({h264(102, "42e01f")});
  in.candidates.push_back("candidate:2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0");
  in.end_of_candidates = true;
  const auto offer = write_offer(in);
  ASSERT_TRUE(offer);
  const auto audio = offer->find("m=audio");
  // The marker comes right after the last candidate and before the section's ice-ufrag line, with
  // a srflx candidate appended after the host one.
  EXPECT_NE(offer->find("typ srflx raddr 0.0.0.0 rport 0\r\na=end-of-candidates\r\na=ice-ufrag:"), std::string::npos);
  // Past the start of the audio section there is neither a candidate nor the marker.
  EXPECT_EQ(offer->find("a=candidate:", audio), std::string::npos);
  EXPECT_EQ(offer->find("a=end-of-candidates", audio), std::string::npos);
}

TEST(Offer, RefusesFieldsThatWouldBreakTheSyntax) {
  struct Row {
    const char* name;
    void (*edit)(OfferInput&);
  };
  // Each row breaks one field of an otherwise valid input. They include line breaks that would
  // start new SDP lines, a payload type over 127, extension id 15, a MIME type with no slash, and
  // a blank inside a mid.
  const Row rows[] = {
      {"short ufrag", [](OfferInput& in) { in.ice_ufrag = "abc"; }},
      {"ufrag with colon", [](OfferInput& in) { in.ice_ufrag = "ab:cd"; }},
      {"short pwd", [](OfferInput& in) { in.ice_pwd = "short"; }},
      {"cname with line break", [](OfferInput& in) { in.cname = "a\r\na=evil"; }},
      {"candidate without prefix", [](OfferInput& in) { in.candidates = {"1 1 udp 1 1.2.3.4 5 typ host"}; }},
      {"candidate with line break", [](OfferInput& in) { in.candidates = {"candidate:1\r\nm=x"}; }},
      {"fmtp with line break", [](OfferInput& in) { in.media[0].codecs[0].capability.sdp_fmtp_line = "a=1\nb"; }},
      {"payload type 128", [](OfferInput& in) { in.media[0].codecs[0].payload_type = 128; }},
      {"extension id 15", [](OfferInput& in) { in.media[0].header_extensions[0].id = 15; }},
      {"mime without subtype", [](OfferInput& in) { in.media[0].codecs[0].capability.mime_type = "H264"; }},
      {"media without codecs", [](OfferInput& in) { in.media[1].codecs.clear(); }},
      {"mid with blank", [](OfferInput& in) { in.media[0].mid = "0 1"; }},
  };
  for (const auto& row : rows) {
    auto in = fixed_input({h264(102, "42e01f")});
    row.edit(in);
    const auto offer = write_offer(in);
    ASSERT_FALSE(offer) << row.name;
    EXPECT_TRUE(offer.error().message().starts_with("sdp: bad ")) << row.name << ": " << offer.error().message();
    // The fixed password must never appear in the message, whichever field was refused.
    EXPECT_EQ(offer.error().message().find("k2P8sd0Lw3Zr7Qm1Yt5Nc6Hb"), std::string::npos) << "password shown";
  }
}

}  // namespace
}  // namespace velto::webrtc::sdp
