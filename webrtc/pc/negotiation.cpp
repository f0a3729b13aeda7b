/*
 * Turns a viewer's SDP answer into the terms the connection uses. read_answer parses the text and
 * checks it against the offered sections: count, mids, rtcp-mux, bundling and a SHA-256
 * fingerprint. It then takes the DTLS role from the answer's setup, collects inline candidates
 * once each, and calls choose_codec for each accepted section that lets the viewer receive.
 */
#include "webrtc/pc/negotiation.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "webrtc/sdp/answer.hpp"

namespace velto::webrtc::pc {
namespace {

std::unexpected<base::Error> bad(std::string text) { return std::unexpected(base::Error("sdp: " + std::move(text))); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool iequal(std::string_view a, std::string_view b) { return rtp::mime_equal(a, b); }

bool is_h264(const rtp::RtpCodecCapability& c) { return rtp::mime_equal(c.mime_type, "video/H264"); }

// RFC 6184 8.1: packetization-mode defaults to 0.
std::string_view packetization_mode(const rtp::RtpCodecCapability& c) {
  return fmtp_value(c.sdp_fmtp_line, "packetization-mode").value_or("0");
}

// profile_idc and the constraint flags: the first four hex digits of
// profile-level-id (RFC 6184 8.1); the level may differ (level-asymmetry).
std::string h264_profile(const rtp::RtpCodecCapability& c) {
  // An absent profile-level-id counts as 42001f, whose profile part is 4200. The result is
  // lowercased, so 42E01F and 42e01f both give 42e0, which differs from 4200; a value shorter than
  // four characters is kept whole.
  const auto id = fmtp_value(c.sdp_fmtp_line, "profile-level-id").value_or("42001f");
  std::string out(id.substr(0, std::min<std::size_t>(4, id.size())));
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool receives(sdp::Direction direction) {
  return direction == sdp::Direction::RecvOnly || direction == sdp::Direction::SendRecv;
}

}  // namespace

std::optional<std::string_view> fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto semicolon = fmtp.find(';');
    const auto item = trim(fmtp.substr(0, semicolon));
    // Once no semicolon remains, the rest was the last item, and the loop ends after it.
    fmtp = semicolon == std::string_view::npos ? std::string_view{} : fmtp.substr(semicolon + 1);
    const auto eq = item.find('=');
    // Items without '=' (bare flags) are skipped and never match.
    if (eq == std::string_view::npos) continue;
    // The first matching key wins. For example, in "profile-level-id=42e01f; packetization-mode=1"
    // the key PACKETIZATION-MODE yields "1".
    if (iequal(trim(item.substr(0, eq)), key)) return trim(item.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<rtp::RtpCodec> choose_codec(const rtp::RtpCodecCapability& capability,
                                          std::span<const rtp::RtpCodec> answered) {
  const rtp::RtpCodec* fallback = nullptr;
  for (const auto& codec : answered) {
    if (!rtp::mime_equal(codec.capability.mime_type, capability.mime_type)) continue;
    // Codecs other than H.264 match on MIME type alone, so the first one in the answer's order is
    // taken.
    if (!is_h264(capability)) return codec;
    if (packetization_mode(codec.capability) != packetization_mode(capability)) continue;
    if (h264_profile(codec.capability) == h264_profile(capability)) return codec;
    // Only the first codec with the same packetization mode but another profile is kept as the
    // fallback. An exact profile match later in the list still wins over it.
    if (!fallback) fallback = &codec;
  }
  if (fallback) return *fallback;
  return std::nullopt;
}

std::expected<AnswerTerms, base::Error> read_answer(std::string_view text, std::span<const OfferedSection> offered) {
  auto answer = sdp::parse_answer(text);
  // The parser's message is passed on as it is, without the prefix that bad() adds.
  if (!answer) return std::unexpected(base::Error(answer.error().message()));
  if (answer->media.size() != offered.size()) {
    return bad(fmt::format("answer has {} media sections for an offer of {}", answer->media.size(), offered.size()));
  }
  if (!answer->has_transport()) return bad("answer accepts no media section");

  AnswerTerms terms;
  terms.ice = {answer->ice_ufrag, answer->ice_pwd};
  // The digest is copied into a fixed-size array, so its length must equal Fingerprint::kSize
  // before the copy.
  if (answer->fingerprint.algorithm != "sha-256" || answer->fingerprint.digest.size() != dtls::Fingerprint::kSize) {
    return bad(
        fmt::format("answer fingerprint uses {}, not sha-256", base::debug_quoted(answer->fingerprint.algorithm)));
  }
  dtls::Fingerprint::Digest digest;
  std::copy(answer->fingerprint.digest.begin(), answer->fingerprint.digest.end(), digest.begin());
  terms.fingerprint = dtls::Fingerprint(digest);
  // RFC 5763 5: an active answerer opens the handshake, so we serve it.
  terms.role = answer->setup == sdp::SetupRole::Active ? dtls::DtlsRole::Server : dtls::DtlsRole::Client;

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const auto& ours = offered[i];
    const auto& theirs = answer->media[i];
    // RFC 3264 6: the answer has the offer's sections in the offer's order.
    if (!theirs.mid.empty() && theirs.mid != ours.mid) {
      return bad(fmt::format("answer section {} has mid {} for the offer's {}", i, base::debug_quoted(theirs.mid),
                             base::debug_quoted(ours.mid)));
    }
    AnsweredSection section;
    // A rejected section still gets an empty entry, so that sections stays index-aligned with
    // offered.
    if (!theirs.rejected()) {
      ++accepted;
      if (!theirs.rtcp_mux) return bad(fmt::format("answer section {} lacks rtcp-mux", ours.mid));
      // Any other direction leaves codec empty, so the section sends nothing.
      if (receives(theirs.direction)) section.codec = choose_codec(ours.capability, theirs.codecs);
      section.transport_cc_id = theirs.extension_id(rtp::kTransportWideCcUri);
      for (const auto& c : theirs.candidates) {
        // Candidates repeated across sections are kept once, in the order they are first seen.
        if (std::find(terms.candidates.begin(), terms.candidates.end(), c) == terms.candidates.end()) {
          terms.candidates.push_back(c);
        }
      }
    }
    terms.sections.push_back(std::move(section));
  }
  // One transport for everything: every accepted section must be bundled.
  if (accepted > 1) {
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (answer->media[i].rejected()) continue;
      const auto& mid = offered[i].mid;
      if (std::find(answer->bundle_mids.begin(), answer->bundle_mids.end(), mid) == answer->bundle_mids.end()) {
        return bad(fmt::format("answer does not bundle mid {}", mid));
      }
    }
  }
  return terms;
}

}  // namespace velto::webrtc::pc
