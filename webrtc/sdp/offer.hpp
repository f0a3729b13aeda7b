#pragma once
// Writes the send-only offer of one peer connection: one bundle, the video
// section first, then audio, each with ICE credentials, the DTLS
// fingerprint, rtcp-mux and the sending track's msid and SSRC lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/rtp/codec.hpp"

namespace velto::webrtc::sdp {

using webrtc::rtp::MediaKind;

// One media section and the one track that it sends.
struct OfferMedia {
  rtp::MediaKind kind = rtp::MediaKind::Video;
  std::string mid;                    // "0" for video, "1" for audio
  std::vector<rtp::RtpCodec> codecs;  // in preference order
  std::vector<rtp::RtpHeaderExtension> header_extensions;
  std::string stream_id;  // msid stream ("velto")
  std::string track_id;   // msid track ("video", "audio")
  std::uint32_t ssrc = 0;
};

struct OfferInput {
  std::uint64_t session_id = 0;                    // o= line; below 2^63 as RFC 3264 asks
  std::uint64_t session_version = 0;               // o= line, raised for every new offer of the session
  std::string ice_ufrag;                           // 4..256 ice-chars
  std::string ice_pwd;                             // 22..256 ice-chars
  std::array<std::byte, 32> fingerprint_sha256{};  // of our DTLS certificate
  std::string cname;                               // RTCP CNAME of every SSRC of the connection
  std::vector<OfferMedia> media;                   // in m-line order
  // Candidate attribute values ("candidate:…") gathered so far; they go into
  // the first media section, which carries the bundle's transport.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// The SDP text, CRLF line ends. Fails when a field would break the syntax
// (an empty or line-breaking text, credentials outside ice-char, a payload
// type above 127, an extension id outside 1..14).
std::expected<std::string, base::Error> write_offer(const OfferInput& input);

// "AB:CD:…": the a=fingerprint form of a digest, upper-case hex.
std::string fingerprint_text(std::span<const std::byte> digest);

// RFC 8839: ice-char = ALPHA / DIGIT / "+" / "/".
bool is_ice_chars(std::string_view text);

}  // namespace velto::webrtc::sdp
