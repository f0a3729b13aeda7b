/*
 * Parses an SDP answer into an Answer, one line at a time. Reader::run requires v=0 first, then
 * hands each m-line to media_line and each a= line to attribute. media_line opens a new
 * AnswerMedia, and following attributes apply to it. Transport lines are gathered per section, or
 * at session level before the first m-line. run then merges them from one chosen section and
 * checks that they are complete. Errors name the line number, and codec attributes count only for
 * payload types on the current m-line.
 */
#include "webrtc/sdp/answer.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "webrtc/sdp/offer.hpp"

namespace velto::webrtc::sdp {
namespace {

// Transport lines that may stand at session or media level (RFC 8859 TRANSPORT category).
struct Transport {
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<SetupRole> setup;
};

// The whole text must be decimal digits. Empty text, a sign, trailing characters, overflow of T,
// or a value above `max` gives nullopt, so "128" with max 127 fails.
template <typename T>
std::optional<T> number(std::string_view text, T max) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

// Splits on runs of spaces and tabs, so empty or all-blank text gives no fields.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const auto start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Splits "head rest…" at the first blank; rest keeps its inner blanks.
std::pair<std::string_view, std::string_view> head_rest(std::string_view text) {
  // Text without a blank is all head with an empty rest; a leading blank gives an empty head.
  const auto blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return {text, {}};
  auto rest = text.substr(blank + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return {text.substr(0, blank), rest};
}

// Only ASCII letters are changed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches exact lowercase names; parse_fingerprint lowers the algorithm first.
std::optional<std::size_t> digest_size(std::string_view algorithm) {
  struct Row {
    std::string_view name;
    std::size_t size;
  };
  // RFC 8122 hash function names with the digest sizes they give.
  static constexpr Row rows[] = {{"sha-1", 20},   {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48},
                                 {"sha-512", 64}, {"md5", 16},     {"md2", 16}};
  for (const auto& row : rows) {
    if (row.name == algorithm) return row.size;
  }
  return std::nullopt;
}

std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  const auto parts = fields(value);
  if (parts.size() != 2) return std::nullopt;
  Fingerprint fp{lower(parts[0]), {}};
  const auto size = digest_size(fp.algorithm);
  if (!size) return std::nullopt;
  const auto hex = parts[1];
  // n digest bytes are n hex pairs joined by colons, which makes 3n-1 characters: 95 for sha-256.
  if (hex.size() != *size * 3 - 1) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < *size; ++i) {
    const auto hi = nibble(hex[i * 3]);
    const auto lo = nibble(hex[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no colon after it.
    if (i + 1 < *size && hex[i * 3 + 2] != ':') return std::nullopt;
    fp.digest.push_back(std::byte(hi * 16 + lo));
  }
  return fp;
}

// Its state builds up over one description, so parse_answer makes a fresh Reader for each.
class Reader {
 public:
  std::expected<Answer, base::Error> run(std::string_view sdp);

 private:
  std::unexpected<base::Error> fail(std::string_view what) const {
    return std::unexpected(base::Error(fmt::format("sdp: line {}: {}", line_no_, what)));
  }
  std::expected<void, base::Error> media_line(std::string_view value);
  std::expected<void, base::Error> attribute(std::string_view name, std::string_view value, bool has_value);
  std::expected<void, base::Error> transport_attribute(Transport& t, std::string_view name, std::string_view value);
  rtp::RtpCodec* codec(std::string_view pt_text);

  // Counted before a line is handled, blank lines included, so messages number lines from 1.
  std::size_t line_no_ = 0;
  // Counts over the whole answer, against kMaxFeedbackEntries.
  std::size_t feedback_entries_ = 0;
  Answer answer_;
  Transport session_;
  // Parallel to answer_.media: entry i holds the transport lines of section i.
  std::vector<Transport> media_transport_;
  // Null before the first m-line, which means session level. It is set again after each push_back,
  // since the vector may reallocate.
  AnswerMedia* media_ = nullptr;
};

// Returns null for a bad number, an unknown payload type, or session level, so rtpmap, fmtp and
// rtcp-fb lines for those are ignored.
rtp::RtpCodec* Reader::codec(std::string_view pt_text) {
  const auto pt = number<unsigned>(pt_text, 127);
  if (!pt || media_ == nullptr) return nullptr;
  for (auto& c : media_->codecs) {
    if (c.payload_type == *pt) return &c;
  }
  return nullptr;  // not on the m-line: ignored
}

std::expected<void, base::Error> Reader::media_line(std::string_view value) {
  const auto parts = fields(value);
  if (parts.size() < 3) return fail("bad m-line");
  AnswerMedia m;
  m.kind = std::string(parts[0]);
  auto port_text = parts[1];
  // A "port/count" form keeps only the port.
  if (const auto slash = port_text.find('/'); slash != std::string_view::npos) port_text = port_text.substr(0, slash);
  const auto port = number<unsigned>(port_text, 65535);
  if (!port) return fail("bad m-line port");
  m.port = static_cast<std::uint16_t>(*port);
  m.protocol = std::string(parts[2]);
  // Only RTP protocols such as "UDP/TLS/RTP/SAVPF" list payload types; the formats of other
  // protocols are not read.
  if (m.protocol.find("RTP/") != std::string::npos) {
    for (std::size_t i = 3; i < parts.size(); ++i) {
      const auto pt = number<unsigned>(parts[i], 127);
      if (!pt) return fail("bad payload type");
      // A payload type named twice is one codec (RFC 8866 5.14): this also
      // keeps an m-line at 128 codecs at most.
      const bool known = std::ranges::any_of(m.codecs, [&](const rtp::RtpCodec& c) { return c.payload_type == *pt; });
      if (!known) m.codecs.push_back(rtp::RtpCodec{static_cast<std::uint8_t>(*pt), {}});
    }
  }
  answer_.media.push_back(std::move(m));
  // Keeps media_transport_ the same length as answer_.media.
  media_transport_.emplace_back();
  media_ = &answer_.media.back();
  return {};
}

std::expected<void, base::Error> Reader::transport_attribute(Transport& t, std::string_view name,
                                                             std::string_view value) {
  if (name == "ice-ufrag") {
    // RFC 8839 5.4: 4 to 256 ice-chars.
    if (value.size() < 4 || value.size() > 256 || !is_ice_chars(value)) return fail("bad ice-ufrag");
    // A repeated ice-ufrag or ice-pwd replaces the earlier one, while fingerprints accumulate.
    t.ice_ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    // RFC 8839 5.4: an ice-pwd has 22 to 256 ice-chars.
    if (value.size() < 22 || value.size() > 256 || !is_ice_chars(value)) return fail("bad ice-pwd");
    t.ice_pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto fp = parse_fingerprint(value);
    if (!fp) return fail("bad fingerprint");
    t.fingerprints.push_back(std::move(*fp));
  } else if (name == "setup") {
    // RFC 8842 5.3: the answerer chooses active or passive.
    if (value == "active") {
      t.setup = SetupRole::Active;
    } else if (value == "passive") {
      t.setup = SetupRole::Passive;
    } else {
      return fail(fmt::format("setup {} not allowed in an answer", base::debug_quoted(value)));
    }
  }
  return {};
}

std::expected<void, base::Error> Reader::attribute(std::string_view name, std::string_view value, bool has_value) {
  if (name == "ice-ufrag" || name == "ice-pwd" || name == "fingerprint" || name == "setup") {
    if (!has_value) return fail(fmt::format("{} without a value", name));
    // Before any m-line, the lines go to the session-level transport.
    return transport_attribute(media_ ? media_transport_.back() : session_, name, value);
  }
  // At session level only group and ice-lite are read; other attributes are ignored.
  if (media_ == nullptr) {
    if (name == "group") {
      const auto parts = fields(value);
      if (!parts.empty() && parts[0] == "BUNDLE") {
        // A later BUNDLE group replaces an earlier one.
        answer_.bundle_mids.clear();
        for (std::size_t i = 1; i < parts.size(); ++i) answer_.bundle_mids.emplace_back(parts[i]);
      }
    } else if (name == "ice-lite") {
      answer_.ice_lite = true;
    }
    return {};
  }
  if (name == "mid") {
    if (value.empty()) return fail("empty mid");
    media_->mid = std::string(value);
  } else if (name == "rtpmap") {
    // For example "96 VP8/90000", or "111 opus/48000/2" with channels.
    const auto [pt, encoding] = head_rest(value);
    auto* c = codec(pt);
    if (c == nullptr) return {};
    // RFC 8866 6.6: <encoding name>/<clock rate>[/<encoding parameters>]
    const auto parts = fields(encoding);
    if (parts.size() != 1) return fail("bad rtpmap");
    const auto text = parts[0];
    const auto s1 = text.find('/');
    if (s1 == std::string_view::npos || s1 == 0) return fail("bad rtpmap");
    const auto rest = text.substr(s1 + 1);
    const auto s2 = rest.find('/');
    // With no second slash, s2 is npos and the clock runs to the end.
    const auto clock = number<std::uint32_t>(rest.substr(0, s2), UINT32_MAX);
    if (!clock || *clock == 0) return fail("bad rtpmap clock rate");
    std::uint16_t channels = 0;
    if (s2 != std::string_view::npos) {
      const auto n = number<unsigned>(rest.substr(s2 + 1), 255);
      if (!n) return fail("bad rtpmap channels");
      channels = static_cast<std::uint16_t>(*n);
    }
    // Combines the m-line kind with the encoding name as written, e.g. "video/VP8".
    c->capability.mime_type = media_->kind + "/" + std::string(text.substr(0, s1));
    c->capability.clock_rate = *clock;
    c->capability.channels = channels;
  } else if (name == "fmtp") {
    const auto [pt, params] = head_rest(value);
    // The parameters are kept verbatim.
    if (auto* c = codec(pt)) c->capability.sdp_fmtp_line = std::string(params);
  } else if (name == "rtcp-fb") {
    const auto [pt, rest] = head_rest(value);
    // "96 nack pli" gives type "nack" and parameter "pli".
    const auto [type, parameter] = head_rest(rest);
    if (type.empty()) return fail("bad rtcp-fb");
    const rtp::RtcpFeedback fb{std::string(type), std::string(parameter)};
    // A wildcard line is one entry for every codec of the section: the
    // entries of the whole answer are bounded, the ones beyond left out.
    const auto add = [&](rtp::RtpCodec& c) {
      if (feedback_entries_ >= kMaxFeedbackEntries) return;
      ++feedback_entries_;
      c.capability.rtcp_feedback.push_back(fb);
    };
    if (pt == "*") {
      for (auto& c : media_->codecs) add(c);
    } else if (auto* c = codec(pt)) {
      add(*c);
    }
  } else if (name == "extmap") {
    const auto [id_dir, rest] = head_rest(value);
    // An id with a direction, such as "3/sendonly", keeps only the id.
    const auto id_text = id_dir.substr(0, id_dir.find('/'));
    const auto id = number<unsigned>(id_text, 255);
    const auto uri = fields(rest);
    if (!id || *id == 0 || uri.empty()) return fail("bad extmap");
    // Only the URI is kept; any extension attributes after it are dropped.
    media_->header_extensions.push_back(rtp::RtpHeaderExtension{static_cast<std::uint8_t>(*id), std::string(uri[0])});
  } else if (name == "candidate") {
    if (value.empty()) return fail("empty candidate");
    // Restores the "candidate:" prefix that the attribute split removed.
    media_->candidates.push_back(fmt::format("candidate:{}", value));
  } else if (name == "end-of-candidates") {
    media_->end_of_candidates = true;
  } else if (name == "rtcp-mux") {
    media_->rtcp_mux = true;
  } else if (name == "sendrecv") {
    // When a section has several direction lines, the last one wins.
    media_->direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    media_->direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    media_->direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    media_->direction = Direction::Inactive;
  }
  return {};
}

std::expected<Answer, base::Error> Reader::run(std::string_view sdp) {
  if (sdp.size() > kMaxAnswerSize) return std::unexpected(base::Error("sdp: answer too large"));
  std::size_t pos = 0;
  bool first = true;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(pos, end - pos);
    // Steps past the newline; a last line without one ends at the text's end.
    pos = end + 1;
    ++line_no_;
    // Accepts CRLF line endings as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail("not a type=value line");
    const auto value = line.substr(2);
    if (first) {
      // The first non-blank line must be exactly "v=0".
      if (line != "v=0") return fail("not an SDP version 0 description");
      first = false;
      continue;
    }
    // Other line types, such as o=, s=, c= and t=, are only checked for form.
    if (line[0] == 'm') {
      if (auto ok = media_line(value); !ok) return std::unexpected(ok.error());
    } else if (line[0] == 'a') {
      const auto colon = value.find(':');
      const auto name = value.substr(0, colon);
      // "a=rtcp-mux" has no colon, so has_value is false. "a=mid:" has a colon with an empty
      // value, which attribute rejects.
      const auto attr_value = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
      if (auto ok = attribute(name, attr_value, colon != std::string_view::npos); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  // A text of only blank lines never set `first` to false.
  if (first) return std::unexpected(base::Error("sdp: empty description"));

  // The bundle's transport lives in its first accepted section (RFC 8843 7.1:
  // the offerer-tagged section), else in the first accepted one.
  std::optional<std::size_t> chosen;
  // Mids are tried in group order, and the first section with that mid that is not rejected() is
  // chosen.
  for (const auto& mid : answer_.bundle_mids) {
    for (std::size_t i = 0; i < answer_.media.size() && !chosen; ++i) {
      if (answer_.media[i].mid == mid && !answer_.media[i].rejected()) chosen = i;
    }
    if (chosen) break;
  }
  for (std::size_t i = 0; i < answer_.media.size() && !chosen; ++i) {
    if (!answer_.media[i].rejected()) chosen = i;
  }
  // Media-level values override session-level ones field by field, and a section's fingerprints
  // replace the session's whole list.
  Transport t = session_;
  if (chosen) {
    const auto& m = media_transport_[*chosen];
    if (m.ice_ufrag) t.ice_ufrag = m.ice_ufrag;
    if (m.ice_pwd) t.ice_pwd = m.ice_pwd;
    if (!m.fingerprints.empty()) t.fingerprints = m.fingerprints;
    if (m.setup) t.setup = m.setup;
  }
  // An answer to an offer without media (no track was added) has no transport
  // to read; with an accepted section the transport is required.
  if (!chosen && !t.ice_ufrag && !t.ice_pwd && t.fingerprints.empty()) return std::move(answer_);
  if (!t.ice_ufrag) return std::unexpected(base::Error("sdp: missing ice-ufrag"));
  if (!t.ice_pwd) return std::unexpected(base::Error("sdp: missing ice-pwd"));
  if (t.fingerprints.empty()) return std::unexpected(base::Error("sdp: missing fingerprint"));
  answer_.ice_ufrag = std::move(*t.ice_ufrag);
  answer_.ice_pwd = std::move(*t.ice_pwd);
  // Prefer the digest our DTLS side checks; RFC 8122 allows several lines.
  const auto sha256 = std::find_if(t.fingerprints.begin(), t.fingerprints.end(),
                                   [](const Fingerprint& f) { return f.algorithm == "sha-256"; });
  // Without a sha-256 line, the first fingerprint listed is used.
  answer_.fingerprint = sha256 != t.fingerprints.end() ? *sha256 : t.fingerprints.front();
  // RFC 4145 4: an absent setup attribute means active.
  answer_.setup = t.setup.value_or(SetupRole::Active);
  return std::move(answer_);
}

}  // namespace

// Returns the first match; media_line keeps payload types unique within a section.
const rtp::RtpCodec* AnswerMedia::codec(std::uint8_t payload_type) const {
  for (const auto& c : codecs) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

// Returns the id of the first extmap with exactly this URI.
std::optional<std::uint8_t> AnswerMedia::extension_id(std::string_view uri) const {
  for (const auto& e : header_extensions) {
    if (e.uri == uri) return e.id;
  }
  return std::nullopt;
}

std::expected<Answer, base::Error> parse_answer(std::string_view sdp) { return Reader{}.run(sdp); }

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Every role other than Active is named passive.
std::string_view setup_name(SetupRole role) { return role == SetupRole::Active ? "active" : "passive"; }

// Shows only the length of ice_pwd, never its characters.
std::string debug(const Answer& a) {
  std::string out = fmt::format(
      "Answer {{ ice_ufrag: {}, ice_pwd: <{} chars>, fingerprint: {} {}, setup: {}, ice_lite: {}, bundle: [",
      base::debug_quoted(a.ice_ufrag), a.ice_pwd.size(), a.fingerprint.algorithm,
      fingerprint_text(a.fingerprint.digest), setup_name(a.setup), a.ice_lite);
  for (std::size_t i = 0; i < a.bundle_mids.size(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", base::debug_quoted(a.bundle_mids[i]));
  out += "], media: [";
  for (const auto& m : a.media) {
    out += fmt::format("\n  {{ kind: {}, port: {}, protocol: {}, mid: {}, direction: {}, rtcp_mux: {}, codecs: [",
                       m.kind, m.port, m.protocol, base::debug_quoted(m.mid), direction_name(m.direction), m.rtcp_mux);
    for (const auto& c : m.codecs) {
      out += fmt::format("\n    {} {}/{}/{} fmtp={}", c.payload_type, c.capability.mime_type, c.capability.clock_rate,
                         c.capability.channels, base::debug_quoted(c.capability.sdp_fmtp_line));
      for (const auto& fb : c.capability.rtcp_feedback)
        out += fmt::format(" fb={}", base::debug_quoted(fb.type + (fb.parameter.empty() ? "" : " " + fb.parameter)));
    }
    out += "], extmap: [";
    for (const auto& e : m.header_extensions) out += fmt::format(" {}={}", e.id, e.uri);
    out += fmt::format(" ], candidates: {}, end_of_candidates: {} }}", m.candidates.size(), m.end_of_candidates);
  }
  out += "] }";
  return out;
}

}  // namespace velto::webrtc::sdp
