#pragma once
// What a viewer's answer means for the connection: the transport (ICE
// credentials, fingerprint, DTLS role) and, per offered section, whether it
// is sent and with which payload type and transport-wide extension id.
// Pure functions on text. Internal to the stack.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/dtls/dtls_role.hpp"
#include "webrtc/dtls/fingerprint.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/rtp/codec.hpp"

namespace velto::webrtc::pc {

struct OfferedSection {
  std::string mid;
  rtp::MediaKind kind = rtp::MediaKind::Video;
  rtp::RtpCodecCapability capability;  // what the section's track sends
};

struct AnsweredSection {
  // The answer accepted the section, lets the viewer receive, and has a
  // codec for the track; absent: the section sends nothing.
  std::optional<rtp::RtpCodec> codec;
  std::optional<std::uint8_t> transport_cc_id;
};

struct AnswerTerms {
  ice::IceCredentials ice;
  dtls::Fingerprint fingerprint{dtls::Fingerprint::Digest{}};
  dtls::DtlsRole role = dtls::DtlsRole::Server;
  std::vector<AnsweredSection> sections;  // one per offered section, in order
  std::vector<std::string> candidates;    // inline "candidate:…" values of the bundle's section
};

// Reads the answer to an offer of `offered`. Fails ("sdp: …") on text that
// does not parse, an answer whose sections do not match the offer's mids,
// one that accepts nothing, does not bundle what it accepts or lacks
// rtcp-mux, and a fingerprint other than SHA-256.
std::expected<AnswerTerms, base::Error> read_answer(std::string_view sdp, std::span<const OfferedSection> offered);

// The answered codec that a track with `capability` sends as: the first of
// the answer's order with the same MIME type that also fits the format (for
// H.264 the same packetization mode and profile, level aside), else the
// first with the same MIME type and, for H.264, packetization mode.
std::optional<rtp::RtpCodec> choose_codec(const rtp::RtpCodecCapability& capability,
                                          std::span<const rtp::RtpCodec> answered);

// The value of one "key=value" of an fmtp line ("a=fmtp" parameters joined
// by ';'), keys compared without regard to case.
std::optional<std::string_view> fmtp_value(std::string_view fmtp, std::string_view key);

}  // namespace velto::webrtc::pc
