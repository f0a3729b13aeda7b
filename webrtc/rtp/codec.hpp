#pragma once
// Codec and header-extension records shared by the offer writer, the answer
// reader and the tracks. They mirror the SDP lines they become: rtpmap,
// fmtp, rtcp-fb and extmap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::webrtc::rtp {

enum class MediaKind : std::uint8_t { Video, Audio };

// "video" / "audio"
std::string_view media_kind_name(MediaKind kind);

// One a=rtcp-fb entry: "nack" with parameter "pli", "goog-remb" with none.
struct RtcpFeedback {
  std::string type;
  std::string parameter;  // empty when absent

  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// What a track sends, without the payload type the connection gives it.
struct RtpCodecCapability {
  std::string mime_type;     // "video/H264", "audio/opus"
  std::uint32_t clock_rate;  // Hz
  std::uint16_t channels;    // 0 for video
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;

  friend bool operator==(const RtpCodecCapability&, const RtpCodecCapability&) = default;
};

// A codec with its payload type, as registered for an offer or read from an answer.
struct RtpCodec {
  std::uint8_t payload_type;
  RtpCodecCapability capability;

  friend bool operator==(const RtpCodec&, const RtpCodec&) = default;
};

struct RtpHeaderExtension {
  std::uint8_t id;  // 1..14 for the one-byte form this stack writes
  std::string uri;

  friend bool operator==(const RtpHeaderExtension&, const RtpHeaderExtension&) = default;
};

inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The part of a MIME type after the slash ("H264" of "video/H264").
std::string_view mime_subtype(std::string_view mime_type);
// Case-insensitive MIME type comparison (RFC 6838: type names are case-insensitive).
bool mime_equal(std::string_view a, std::string_view b);
// The kind a MIME type names by its top-level type ("video/…", "audio/…"), if either.
std::optional<MediaKind> media_kind_of(std::string_view mime_type);

}  // namespace velto::webrtc::rtp
