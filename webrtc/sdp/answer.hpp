#pragma once
// Reads a viewer's SDP answer into what the connection needs: the remote ICE
// credentials, the DTLS fingerprint and role, the bundle, and per media
// section the answered codecs (in m-line order), header extension ids and
// inline candidates. The text comes from a peer: every malformed line that
// matters is an error value, never a crash.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/rtp/codec.hpp"

namespace velto::webrtc::sdp {

// a=setup in an answer (RFC 8842): the viewer's own DTLS role.
enum class SetupRole : std::uint8_t { Active, Passive };
enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

struct Fingerprint {
  std::string algorithm;          // lower case: "sha-256"
  std::vector<std::byte> digest;  // the certificate digest
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct AnswerMedia {
  std::string kind;        // "video", "audio", or what the line says
  std::uint16_t port = 0;  // 0: the section was rejected
  std::string protocol;
  std::string mid;  // empty when the section has none
  Direction direction = Direction::SendRecv;
  // One entry per payload type of the m-line, in that order; mime_type is
  // "<kind>/<encoding>" from a=rtpmap and empty when the type has none.
  std::vector<rtp::RtpCodec> codecs;
  std::vector<rtp::RtpHeaderExtension> header_extensions;
  std::vector<std::string> candidates;  // "candidate:…" attribute values
  bool end_of_candidates = false;
  bool rtcp_mux = false;

  bool rejected() const { return port == 0; }
  // The answered codec with that payload type, if any.
  const rtp::RtpCodec* codec(std::uint8_t payload_type) const;
  // The id the answer gives the header extension with that URI, if any.
  std::optional<std::uint8_t> extension_id(std::string_view uri) const;
};

struct Answer {
  // The transport of the bundle: taken from the first bundled (else first)
  // section that is not rejected, media-level lines overriding session-level ones.
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  SetupRole setup = SetupRole::Active;
  bool ice_lite = false;
  std::vector<std::string> bundle_mids;  // of a=group:BUNDLE, in order
  std::vector<AnswerMedia> media;        // in m-line order

  // False only for an answer without any accepted media section, which
  // carries no transport (the transport fields are then empty).
  bool has_transport() const { return !ice_ufrag.empty(); }
};

// Answers larger than this are refused before they are read.
inline constexpr std::size_t kMaxAnswerSize = 256 * 1024;
// Feedback entries (a=rtcp-fb, a wildcard counting once per codec) kept of
// one answer; a browser's come to a few dozen.
inline constexpr std::size_t kMaxFeedbackEntries = 1024;

std::expected<Answer, base::Error> parse_answer(std::string_view sdp);

std::string_view direction_name(Direction direction);
std::string_view setup_name(SetupRole role);
// Every field, for logs and test failures.
std::string debug(const Answer& answer);

}  // namespace velto::webrtc::sdp
