// The session's API object: which codecs a viewer's connection offers, in
// which order and with which feedback, over a real session mux.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"

namespace velto::rtc {
namespace {

using media::VideoCodec;

// One row of the parameterised test: the codec family and main_first flag passed to
// build_webrtc_api, the expected video list, and a name that becomes the test's suffix.
struct Registration {
  const char* name;
  VideoCodec codec;
  bool main_first;
  // "payload type mime fmtp" of each video codec, in order.
  std::vector<std::string> video;
};

// Shared prefix of the H264 registrations; each row appends its own profile-level-id.
const std::string kH264 = "video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

class ApiRegistration : public ::testing::TestWithParam<Registration> {};

TEST_P(ApiRegistration, OffersOpusAndOnlyTheSessionsVideoFamily) {
  boost::asio::io_context io;
  // Port 0 binds an ephemeral port so parallel rows do not clash; the empty config keeps the mux
  // defaults.
  auto opened = open_session_socket(io.get_executor(), 0, {});
  ASSERT_TRUE(opened) << opened.error().message();
  auto api = build_webrtc_api(opened->udp_mux, GetParam().codec, GetParam().main_first);
  ASSERT_TRUE(api) << api.error().message();

  // Exactly one audio codec is expected, at payload type 111.
  const auto audio = (*api)->media().codecs(webrtc::rtp::MediaKind::Audio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].payload_type, 111);
  // Opus as the track declares it; the interceptors add their feedback.
  auto opus = audio[0].capability;
  opus.rtcp_feedback.clear();
  EXPECT_EQ(opus, opus_capability());

  std::vector<std::string> video;
  // Each video entry is rendered as "payload mime fmtp" so the whole ordered list can be compared
  // with the row in one assertion.
  for (const auto& c : (*api)->media().codecs(webrtc::rtp::MediaKind::Video)) {
    video.push_back(fmt::format("{} {} {}", c.payload_type, c.capability.mime_type, c.capability.sdp_fmtp_line));
    EXPECT_EQ(c.capability.clock_rate, 90000u);
    EXPECT_EQ(c.capability.channels, 0);
    // The four announced first, then what the interceptors add.
    ASSERT_GE(c.capability.rtcp_feedback.size(), 4u);
    EXPECT_EQ(std::vector(c.capability.rtcp_feedback.begin(), c.capability.rtcp_feedback.begin() + 4),
              video_feedback());
  }
  // For H264 the main_first flag swaps which profiles come first, while payload types 102 to 105
  // keep their sequence. HEVC and AV1 each register a single entry.
  EXPECT_EQ(video, GetParam().video);
  // All three interceptors must be present whatever the codec choice.
  EXPECT_TRUE((*api)->interceptors().nack() && (*api)->interceptors().reports() && (*api)->interceptors().twcc());

  // The local track declares the first registered codec of the same choice.
  const auto first = (*api)->media().codecs(webrtc::rtp::MediaKind::Video).front().capability;
  const auto track = video_codec_capability(GetParam().codec, GetParam().main_first);
  EXPECT_EQ(track.mime_type, first.mime_type);
  EXPECT_EQ(track.sdp_fmtp_line, first.sdp_fmtp_line);
  EXPECT_TRUE(track.rtcp_feedback.empty());
  // The mux is closed before io, declared first, is destroyed at the end of the scope.
  opened->udp_mux->close();
}

// The lambda turns each row's name into the instance suffix, for example
// Codecs/ApiRegistration.OffersOpusAndOnlyTheSessionsVideoFamily/Av1.
INSTANTIATE_TEST_SUITE_P(Codecs, ApiRegistration,
                         ::testing::Values(Registration{"H264MainFirst",
                                                        VideoCodec::H264,
                                                        true,
                                                        {"102 " + kH264 + "4d001f", "103 " + kH264 + "64001f",
                                                         "104 " + kH264 + "42e01f", "105 " + kH264 + "42001f"}},
                                           Registration{"H264BaselineFirst",
                                                        VideoCodec::H264,
                                                        false,
                                                        {"102 " + kH264 + "42e01f", "103 " + kH264 + "42001f",
                                                         "104 " + kH264 + "4d001f", "105 " + kH264 + "64001f"}},
                                           Registration{
                                               "Hevc", VideoCodec::Hevc, false, {"126 video/H265 profile-id=1"}},
                                           Registration{"Av1", VideoCodec::Av1, true, {"41 video/AV1 profile-id=0"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// With ipv6 turned off in the config, the family and port the mux reports must match what the
// socket actually bound, and the probe handle must exist.
TEST(SessionMux, FollowsTheSocketsFamily) {
  boost::asio::io_context io;
  webrtc::ice::UdpMuxConfig config;
  config.ipv6 = false;
  auto opened = open_session_socket(io.get_executor(), 0, config);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->udp_mux->ipv6(), opened->socket()->local_endpoint().address().is_v6());
  EXPECT_EQ(opened->udp_mux->port(), opened->socket()->local_endpoint().port());
  EXPECT_NE(opened->probes(), nullptr);
  opened->udp_mux->close();
}

// Opening a second session on the first one's port fails, and the error keeps the ICE bind
// context.
TEST(SessionMux, ABusyPortIsTheBindError) {
  boost::asio::io_context io;
  auto first = open_session_socket(io.get_executor(), 0, {});
  ASSERT_TRUE(first);
  auto second = open_session_socket(io.get_executor(), first->socket()->local_endpoint().port(), {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind ice udp"), std::string::npos) << second.error().message();
  first->udp_mux->close();
}

}  // namespace
}  // namespace velto::rtc
