/*
 * Turns an OfferInput into SDP text. check refuses any field that would break a line or the
 * grammar before anything is written. write_offer then emits the session lines, a BUNDLE group of
 * every mid and the distinct msid streams, and write_media appends one section per OfferMedia in
 * input order. Every section repeats the same ICE credentials and fingerprint, but only the first
 * carries the gathered candidates. Every line ends in CRLF.
 */
#include "webrtc/sdp/offer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velto::webrtc::sdp {
namespace {

// A text that goes into one SDP line: not empty, no line break, no NUL.
bool is_line_safe(std::string_view text) {
  // Empty counts as unsafe, so every required field must be filled; optional texts (fmtp, a
  // feedback parameter) are tested only when they are not empty.
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Tokens (msid parts, mids, cnames) must not hold blanks either.
bool is_token(std::string_view text) {
  if (!is_line_safe(text)) return false;
  for (char c : text) {
    if (c == ' ' || c == '\t') return false;
  }
  return true;
}

// Builds the error value for a refused field: the text "sdp: bad ", the field name, then the value
// as base::debug_quoted renders it.
std::unexpected<base::Error> bad(std::string_view what, std::string_view value) {
  return std::unexpected(base::Error(fmt::format("sdp: bad {} {}", what, base::debug_quoted(value))));
}

// Runs every rule before write_offer emits a byte, so a refused input never leaves half an offer;
// the first broken field decides the error.
std::expected<void, base::Error> check(const OfferInput& in) {
  if (in.ice_ufrag.size() < 4 || in.ice_ufrag.size() > 256 || !is_ice_chars(in.ice_ufrag)) {
    return bad("ice-ufrag", in.ice_ufrag);
  }
  // The password never goes into the error text; an ellipsis stands in its place.
  if (in.ice_pwd.size() < 22 || in.ice_pwd.size() > 256 || !is_ice_chars(in.ice_pwd)) return bad("ice-pwd", "…");
  if (!is_token(in.cname)) return bad("cname", in.cname);
  for (const auto& c : in.candidates) {
    // Candidates are written as "a=<value>", so each must already begin with "candidate:".
    if (!is_line_safe(c) || !c.starts_with("candidate:")) return bad("candidate", c);
  }
  for (const auto& m : in.media) {
    if (!is_token(m.mid)) return bad("mid", m.mid);
    if (!is_token(m.stream_id)) return bad("stream id", m.stream_id);
    if (!is_token(m.track_id)) return bad("track id", m.track_id);
    // An m-line needs at least one format, so a section without codecs is refused.
    if (m.codecs.empty()) return bad("media without codecs, mid", m.mid);
    for (const auto& codec : m.codecs) {
      const auto& cap = codec.capability;
      if (codec.payload_type > 127) return bad("payload type", std::to_string(codec.payload_type));
      // The mime type must be a blank-free token whose subtype differs from the whole text, since
      // rtpmap writes only the subtype; a clock rate of 0 is refused.
      if (!is_token(cap.mime_type) || rtp::mime_subtype(cap.mime_type) == cap.mime_type || cap.clock_rate == 0) {
        return bad("codec", cap.mime_type);
      }
      if (!cap.sdp_fmtp_line.empty() && !is_line_safe(cap.sdp_fmtp_line)) return bad("fmtp", cap.sdp_fmtp_line);
      for (const auto& fb : cap.rtcp_feedback) {
        if (!is_token(fb.type) || (!fb.parameter.empty() && !is_line_safe(fb.parameter))) {
          return bad("rtcp-fb", fb.type + " " + fb.parameter);
        }
      }
    }
    for (const auto& ext : m.header_extensions) {
      // 1..14 is the one-byte header extension range, where 0 and 15 are reserved.
      if (ext.id < 1 || ext.id > 14) return bad("extmap id", std::to_string(ext.id));
      if (!is_token(ext.uri)) return bad("extmap uri", ext.uri);
    }
  }
  return {};
}

void write_media(std::string& out, const OfferInput& in, const OfferMedia& m, bool first) {
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  std::string formats;
  for (const auto& codec : m.codecs) formats += fmt::format(" {}", codec.payload_type);
  line(fmt::format("m={} 9 UDP/TLS/RTP/SAVPF{}", rtp::media_kind_name(m.kind), formats));
  line("c=IN IP4 0.0.0.0");
  line("a=rtcp:9 IN IP4 0.0.0.0");
  // Only the first section, which carries the bundle's transport, lists candidates; the later
  // bundled sections share that transport.
  if (first) {
    for (const auto& c : in.candidates) line(fmt::format("a={}", c));
    if (in.end_of_candidates) line("a=end-of-candidates");
  }
  line(fmt::format("a=ice-ufrag:{}", in.ice_ufrag));
  line(fmt::format("a=ice-pwd:{}", in.ice_pwd));
  line("a=ice-options:trickle");
  line(fmt::format("a=fingerprint:sha-256 {}", fingerprint_text(in.fingerprint_sha256)));
  line("a=setup:actpass");
  line(fmt::format("a=mid:{}", m.mid));
  for (const auto& ext : m.header_extensions) line(fmt::format("a=extmap:{} {}", ext.id, ext.uri));
  // Every section is send-only, and the msid line plus the two a=ssrc lines name its single track.
  line("a=sendonly");
  line(fmt::format("a=msid:{} {}", m.stream_id, m.track_id));
  line("a=rtcp-mux");
  for (const auto& codec : m.codecs) {
    const auto& cap = codec.capability;
    // RFC 7587: Opus is always written with its two channels; video carries none.
    if (cap.channels > 0) {
      line(fmt::format("a=rtpmap:{} {}/{}/{}", codec.payload_type, rtp::mime_subtype(cap.mime_type), cap.clock_rate,
                       cap.channels));
    } else {
      line(fmt::format("a=rtpmap:{} {}/{}", codec.payload_type, rtp::mime_subtype(cap.mime_type), cap.clock_rate));
    }
    for (const auto& fb : cap.rtcp_feedback) {
      if (fb.parameter.empty()) {
        line(fmt::format("a=rtcp-fb:{} {}", codec.payload_type, fb.type));
      } else {
        line(fmt::format("a=rtcp-fb:{} {} {}", codec.payload_type, fb.type, fb.parameter));
      }
    }
    if (!cap.sdp_fmtp_line.empty()) line(fmt::format("a=fmtp:{} {}", codec.payload_type, cap.sdp_fmtp_line));
  }
  // The same cname goes on every SSRC of the connection.
  line(fmt::format("a=ssrc:{} cname:{}", m.ssrc, in.cname));
  line(fmt::format("a=ssrc:{} msid:{} {}", m.ssrc, m.stream_id, m.track_id));
}

}  // namespace

// Checks characters only: an empty text passes, so the length limits are enforced by check.
bool is_ice_chars(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Upper-case hex pairs joined by colons. Bytes AB 01 give "AB:01", and an empty digest gives an
// empty string.
std::string fingerprint_text(std::span<const std::byte> digest) {
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", std::to_integer<unsigned>(digest[i]));
  }
  return out;
}

std::expected<std::string, base::Error> write_offer(const OfferInput& in) {
  if (auto ok = check(in); !ok) return std::unexpected(ok.error());
  std::string out;
  out.reserve(2048);
  out += "v=0\r\n";
  // RFC 3264 5: the session id fits in 63 bits.
  out += fmt::format("o=- {} {} IN IP4 127.0.0.1\r\n", in.session_id & 0x7fffffffffffffffULL, in.session_version);
  out += "s=-\r\nt=0 0\r\n";
  // With no media, neither BUNDLE nor msid-semantic is written, and the offer is just the four
  // session lines.
  if (!in.media.empty()) {
    out += "a=group:BUNDLE";
    for (const auto& m : in.media) out += fmt::format(" {}", m.mid);
    out += "\r\n";
    // Each stream id is listed once, in first-seen order. For example, two sections with stream
    // "velto" give "a=msid-semantic: WMS velto". The views point into in.media.
    std::vector<std::string_view> streams;
    for (const auto& m : in.media) {
      if (std::find(streams.begin(), streams.end(), m.stream_id) == streams.end()) streams.push_back(m.stream_id);
    }
    out += "a=msid-semantic: WMS";
    for (auto stream : streams) out += fmt::format(" {}", stream);
    out += "\r\n";
  }
  bool first = true;
  for (const auto& m : in.media) {
    write_media(out, in, m, first);
    first = false;
  }
  return out;
}

}  // namespace velto::webrtc::sdp
