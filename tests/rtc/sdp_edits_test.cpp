/*
 * Checks two edits on SDP text: inserting one ICE candidate into the first media section, and
 * finding the negotiated video codec. Both run from tables of inline SDP, and the codec lookup is
 * also run on recorded browser answers read through the fixture helper.
 */
#include "rtc/sdp_edits.hpp"

#include <gtest/gtest.h>

#include "tests/support/fixture.hpp"

namespace velto::rtc {
namespace {

// A candidate value without the "a=" prefix, reused in several rows and in the repeat check below.
constexpr std::string_view kSrflx = "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 40000 typ srflx";

// The candidate is trimmed and given the "candidate:" and "a=" prefixes as needed. It goes before
// a=end-of-candidates, or else at the end of the first media section, or at the end of the text
// when there is none, using the SDP's own line end. An already present line or a blank candidate
// leaves the text unchanged, and a last line without a line end gets one first.
TEST(InjectCandidate, Table) {
  struct Row {
    const char* name;
    std::string sdp;
    std::string candidate;
    std::string expected;
  };
  const Row rows[] = {
      {"before end-of-candidates, CRLF, audio untouched",
       "v=0\r\nm=video 9 X 96\r\na=candidate:1 x\r\na=end-of-candidates\r\nm=audio 9 X 111\r\na=mid:1\r\n",
       std::string(kSrflx),
       "v=0\r\nm=video 9 X 96\r\na=candidate:1 x\r\na=" + std::string(kSrflx) +
           "\r\na=end-of-candidates\r\nm=audio 9 X 111\r\na=mid:1\r\n"},
      {"end of first section, bare LF, trimmed", "v=0\nm=video 9 X 96\na=mid:0\nm=audio 9 X 111\n",
       "  " + std::string(kSrflx) + " \t",
       "v=0\nm=video 9 X 96\na=mid:0\na=" + std::string(kSrflx) + "\nm=audio 9 X 111\n"},
      {"already present", "v=0\nm=video 9 X 96\na=" + std::string(kSrflx) + "\n", std::string(kSrflx),
       "v=0\nm=video 9 X 96\na=" + std::string(kSrflx) + "\n"},
      {"full attribute line unchanged", "m=video 9 X 96\n", "a=candidate:9 z", "m=video 9 X 96\na=candidate:9 z\n"},
      {"bare value gets the prefix", "m=video 9 X 96\n", "9 1 udp 1 h 1 typ host",
       "m=video 9 X 96\na=candidate:9 1 udp 1 h 1 typ host\n"},
      {"single character", "m=video 9 X 96\n", "x", "m=video 9 X 96\na=candidate:x\n"},
      {"last line without line end", "v=0\r\nm=video 9 X 96\r\na=mid:0", "candidate:2 y",
       "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:2 y\r\n"},
      {"no media section", "v=0\r\ns=-", "candidate:2 y", "v=0\r\ns=-\r\na=candidate:2 y\r\n"},
      {"empty sdp", "", "candidate:2 y", "\na=candidate:2 y\n"},
      {"empty candidate", "v=0\n", "  ", "v=0\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(inject_candidate(row.sdp, row.candidate), row.expected) << row.name;
  }
  // Injecting twice gives the same text as injecting once, because the second call finds the line
  // already present.
  const auto once = inject_candidate(rows[1].sdp, kSrflx);
  EXPECT_EQ(inject_candidate(once, kSrflx), once);
}

// The codec comes from the first payload type, in m-line order, whose rtpmap names a known codec;
// case is ignored and both H265 and HEVC map to Hevc. rtpmaps in other sections, a video section
// with port 0, unknown names such as VP8 and rtpmap lines without a name are all skipped.
TEST(SdpVideoCodec, Table) {
  struct Row {
    const char* name;
    std::string sdp;
    std::optional<media::VideoCodec> expected;
  };
  const Row rows[] = {
      {"m-line order wins",
       "m=video 9 UDP/TLS/RTP/SAVPF 45 102\r\na=rtpmap:102 H264/90000\r\na=rtpmap:45 AV1/90000\r\n",
       media::VideoCodec::Av1},
      {"h265 lower case", "m=video 9 P 126\na=rtpmap:126 h265/90000\n", media::VideoCodec::Hevc},
      {"hevc name", "m=video 9 P 126\na=rtpmap:126 HEVC/90000\n", media::VideoCodec::Hevc},
      {"rtpmap inside audio ignored", "m=video 9 P 126\nm=audio 9 P 126\na=rtpmap:126 H265/90000\n", std::nullopt},
      {"no video section", "m=audio 9 P 111\na=rtpmap:111 opus/48000/2\n", std::nullopt},
      {"unknown codecs only", "m=video 9 P 96\na=rtpmap:96 VP8/90000\n", std::nullopt},
      {"short rtpmap skipped", "m=video 9 P 96\na=rtpmap:96\na=rtpmap:96 H264/90000\n", media::VideoCodec::H264},
      {"rejected video section", "m=video 0 P 0\nm=audio 9 P 111\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(sdp_video_codec(row.sdp), row.expected) << row.name;
}

}  // namespace
}  // namespace velto::rtc

namespace velto::rtc {
namespace {

// The recorded HEVC answer gives no codec under these rules, while the H264 and AV1 answers give
// their codec.
TEST(SdpVideoCodec, ChromiumAnswers) {
  EXPECT_EQ(sdp_video_codec(test::read_fixture_text("sdp/chromium156_h264main.answer.sdp")), media::VideoCodec::H264);
  EXPECT_EQ(sdp_video_codec(test::read_fixture_text("sdp/chromium156_av1.answer.sdp")), media::VideoCodec::Av1);
  EXPECT_EQ(sdp_video_codec(test::read_fixture_text("sdp/chromium156_hevc.answer.sdp")), std::nullopt);
}

}  // namespace
}  // namespace velto::rtc
