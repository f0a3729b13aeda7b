#pragma once
// The session's WebRTC API object: the codecs every viewer's connection
// offers (Opus and the session's one video family), the RTCP feedback and
// interceptors they run, and the network they use (the session's UDP mux and
// the address filters). Also the few choices made per connection from it:
// the local video track's codec and the ICE servers a connection gets.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "media/video.hpp"
#include "webrtc/api.hpp"
#include "webrtc/rtp/codec.hpp"

namespace velto::rtc {

inline constexpr std::uint8_t kOpusPayloadType = 111;

// Opus as every viewer's audio track sends it.
webrtc::rtp::RtpCodecCapability opus_capability();

// The RTCP feedback every video codec announces, in offer order.
std::vector<webrtc::rtp::RtcpFeedback> video_feedback();

// The video codecs registered for `codec`, in registration order: four
// H.264 profiles (102..105, Main first when `main_first`), or H.265 126, or
// AV1 41; each with the video feedback.
std::vector<webrtc::rtp::RtpCodec> video_codecs(media::VideoCodec codec, bool main_first);

// What the local video track declares: the first registered codec of the
// same choice, without payload type and feedback.
webrtc::rtp::RtpCodecCapability video_codec_capability(media::VideoCodec codec, bool main);

// The stack's settings of a session: the mux and the two address filters;
// everything else stays the stack's default.
webrtc::SettingEngine session_settings(std::shared_ptr<webrtc::ice::UdpMux> mux);

// The API object over `settings` (the session's, or a test's widened ones).
std::expected<std::shared_ptr<webrtc::Api>, base::Error> build_webrtc_api(webrtc::SettingEngine settings,
                                                                          media::VideoCodec codec, bool main_first);
// The API object of a live session over its mux.
std::expected<std::shared_ptr<webrtc::Api>, base::Error> build_webrtc_api(std::shared_ptr<webrtc::ice::UdpMux> mux,
                                                                          media::VideoCodec codec, bool main_first);

}  // namespace velto::rtc
