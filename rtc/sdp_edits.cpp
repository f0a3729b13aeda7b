/*
 * Both edits scan the SDP as plain text without parsing it. inject_candidate finds the first media
 * section by its "m=" line and splices the new candidate line into it. sdp_video_codec walks the
 * lines once: it keeps the payload types of the m=video line and maps each payload type to its
 * first known rtpmap, then looks the payload types up in order.
 */
#include "rtc/sdp_edits.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace velto::rtc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of whitespace separate the pieces, so leading, trailing or doubled blanks never give empty
// pieces.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// ASCII only; other bytes stay as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string inject_candidate(std::string_view sdp, std::string_view candidate) {
  const auto c = trim(candidate);
  // A plain substring search, so a candidate already present anywhere in the text, even inside
  // another line, leaves the SDP unchanged.
  if (c.empty() || sdp.find(c) != std::string_view::npos) return std::string(sdp);

  std::string line;
  // One character can start with neither prefix, so it gets the same "a=candidate:" form as the
  // last branch.
  if (c.size() == 1) {
    line = "a=candidate:" + std::string(c);
  } else if (c.starts_with("a=")) {
    line = std::string(c);
  } else if (c.starts_with("candidate:")) {
    line = "a=" + std::string(c);
  } else {
    line = "a=candidate:" + std::string(c);
  }
  // A single CRLF anywhere makes every added line end in CRLF.
  const std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  std::size_t start;
  if (sdp.starts_with("m=")) {
    start = 0;
  } else if (const auto at = sdp.find("\nm="); at != std::string_view::npos) {
    start = at + 1;
  } else {
    std::string out(sdp);
    if (!out.ends_with('\n')) out += eol;
    out += line;
    out += eol;
    return out;
  }
  // end is just past the newline before the next m= line, or the text's end, so the insertion
  // stays inside the first section.
  const auto next = sdp.find("\nm=", start + 1);
  const auto end = next == std::string_view::npos ? sdp.size() : next + 1;
  // An a=end-of-candidates that only appears in a later section lies at or past end and is
  // ignored; the line then goes at the section's end.
  auto insert_at = sdp.find("a=end-of-candidates", start);
  if (insert_at == std::string_view::npos || insert_at >= end) insert_at = end;

  const auto before = sdp.substr(0, insert_at);
  std::string out(before);
  // A section whose last line has no newline gets one before the new line.
  if (before.empty() || !before.ends_with('\n')) out += eol;
  out += line;
  out += eol;
  out += sdp.substr(insert_at);
  return out;
}

// Example: "m=video 9 UDP/TLS/RTP/SAVPF 96 102" with "a=rtpmap:96 VP8/90000" and "a=rtpmap:102
// h264/90000" gives H.264: 96 has no known codec and 102 upper-cases to H264.
std::optional<media::VideoCodec> sdp_video_codec(std::string_view sdp) {
  bool in_video = false;
  std::vector<std::string_view> video_pts;
  // The first rtpmap of each payload type; one pass over lines and payload
  // types however many of them a viewer sent.
  std::unordered_map<std::string_view, media::VideoCodec> codecs;
  std::size_t pos = 0;
  // The <= also reads a last line that has no newline; a text ending in '\n' adds one empty line,
  // which matches nothing.
  while (pos <= sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with("m=")) {
      const auto rest = line.substr(2);
      // Any other m= line ends the video section; a later m=video line replaces the payload type
      // list, while the codec map keeps what earlier video sections gave.
      in_video = rest.starts_with("video");
      if (in_video) {
        auto parts = split_blanks(rest);
        // The first three fields are media, port and protocol; a line with three or fewer fields
        // leaves no payload types.
        video_pts.assign(parts.size() > 3 ? parts.begin() + 3 : parts.end(), parts.end());
      }
    } else if (in_video && line.starts_with("a=rtpmap:")) {
      const auto parts = split_blanks(line.substr(9));
      if (parts.size() < 2) continue;
      const auto name = upper(parts[1].substr(0, parts[1].find('/')));
      if (name == "H264") {
        // try_emplace keeps the first rtpmap of a payload type; later duplicates are ignored.
        codecs.try_emplace(parts[0], media::VideoCodec::H264);
      } else if (name == "H265" || name == "HEVC") {
        codecs.try_emplace(parts[0], media::VideoCodec::Hevc);
      } else if (name == "AV1") {
        codecs.try_emplace(parts[0], media::VideoCodec::Av1);
      }
    }
  }
  for (const auto pt : video_pts) {
    if (const auto it = codecs.find(pt); it != codecs.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace velto::rtc
