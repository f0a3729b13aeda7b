/*
 * Builds the session's codec list, feedback, network settings and API object. video_codecs is the
 * one source of the video registrations: build_webrtc_api registers exactly its list after Opus,
 * and video_codec_capability takes its first entry, so the local track always declares what was
 * registered first. Interceptors are then configured over the filled media engine.
 */
#include "rtc/webrtc_api.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "rtc/net/address.hpp"

namespace velto::rtc {

namespace {

constexpr std::string_view kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}";
// The 90 kHz RTP clock shared by every video codec.
constexpr std::uint32_t kVideoClock = 90000;

// Profile-level-ids of payload types 102..105: Constrained Baseline first
// for software encoders (which make Baseline), Main first for hardware ones.
constexpr std::array<std::string_view, 4> kBaselineFirst = {"42e01f", "42001f", "4d001f", "64001f"};
constexpr std::array<std::string_view, 4> kMainFirst = {"4d001f", "64001f", "42e01f", "42001f"};
constexpr std::uint8_t kFirstH264PayloadType = 102;
constexpr std::uint8_t kH265PayloadType = 126;
constexpr std::uint8_t kAv1PayloadType = 41;

webrtc::rtp::RtpCodecCapability video_capability(std::string mime, std::string fmtp) {
  // Zero channels for video; the empty feedback is filled in by video_codecs.
  return {std::move(mime), kVideoClock, 0, std::move(fmtp), {}};
}

webrtc::rtp::RtpCodecCapability h264_capability(std::string_view profile_level_id) {
  return video_capability("video/H264", fmt::format(fmt::runtime(kH264Fmtp), profile_level_id));
}

}  // namespace

// Opus at 48 kHz, two channels, with in-band FEC.
webrtc::rtp::RtpCodecCapability opus_capability() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }

std::vector<webrtc::rtp::RtcpFeedback> video_feedback() {
  return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

std::vector<webrtc::rtp::RtpCodec> video_codecs(media::VideoCodec codec, bool main_first) {
  std::vector<webrtc::rtp::RtpCodec> out;
  switch (codec) {
    case media::VideoCodec::H264: {
      // Payload types count up from 102, so with main_first 102 is 4d001f, 103 64001f, 104 42e01f
      // and 105 42001f.
      std::uint8_t payload_type = kFirstH264PayloadType;
      for (const auto profile : main_first ? kMainFirst : kBaselineFirst) {
        out.push_back({payload_type++, h264_capability(profile)});
      }
      break;
    }
    case media::VideoCodec::Hevc:
      out.push_back({kH265PayloadType, video_capability("video/H265", "profile-id=1")});
      break;
    case media::VideoCodec::Av1: out.push_back({kAv1PayloadType, video_capability("video/AV1", "profile-id=0")}); break;
  }
  // Feedback is added after the switch so each entry of each family carries the same list.
  for (auto& c : out) c.capability.rtcp_feedback = video_feedback();
  return out;
}

webrtc::rtp::RtpCodecCapability video_codec_capability(media::VideoCodec codec, bool main) {
  // The first entry is payload type 102 for H.264 (42e01f, or 4d001f when main), 126 for H.265 and
  // 41 for AV1; `main` means the same as main_first.
  auto first = video_codecs(codec, main).front().capability;
  // The payload type goes with the dropped RtpCodec; feedback is cleared here.
  first.rtcp_feedback.clear();
  return first;
}

webrtc::SettingEngine session_settings(std::shared_ptr<webrtc::ice::UdpMux> mux) {
  webrtc::SettingEngine settings;
  settings.udp_mux = std::move(mux);
  settings.interface_filter = rtc::net::is_usable_interface;
  settings.ip_filter = rtc::net::usable_ip;
  return settings;
}

std::expected<std::shared_ptr<webrtc::Api>, base::Error> build_webrtc_api(webrtc::SettingEngine settings,
                                                                          media::VideoCodec codec, bool main_first) {
  webrtc::MediaEngine media;
  // Opus 111 is registered before the video codecs; the first failing registration's error is
  // returned and nothing further is registered.
  if (auto ok = media.register_codec({kOpusPayloadType, opus_capability()}, webrtc::rtp::MediaKind::Audio); !ok) {
    return std::unexpected(ok.error());
  }
  for (const auto& video : video_codecs(codec, main_first)) {
    if (auto ok = media.register_codec(video, webrtc::rtp::MediaKind::Video); !ok) return std::unexpected(ok.error());
  }
  webrtc::InterceptorRegistry interceptors;
  // NACK, RTCP reports and TWCC are set up in this order over the filled media engine; the first
  // failure is returned.
  if (auto ok = interceptors.configure_nack(media); !ok) return std::unexpected(ok.error());
  if (auto ok = interceptors.configure_rtcp_reports(); !ok) return std::unexpected(ok.error());
  if (auto ok = interceptors.configure_twcc(media); !ok) return std::unexpected(ok.error());
  return webrtc::Api::create(std::move(settings), std::move(media), interceptors);
}

std::expected<std::shared_ptr<webrtc::Api>, base::Error> build_webrtc_api(std::shared_ptr<webrtc::ice::UdpMux> mux,
                                                                          media::VideoCodec codec, bool main_first) {
  // Same as the first overload with the session's default settings over `mux`.
  return build_webrtc_api(session_settings(std::move(mux)), codec, main_first);
}

}  // namespace velto::rtc
