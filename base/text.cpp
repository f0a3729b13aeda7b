/*
 * Decodes UTF-8 one code point at a time and builds validation, repair, trimming, prefixes, byte
 * clipping and debug quoting on that decoder. The validating, repairing, trimming, prefix and
 * quoting loops step by the length decode_utf8 returns, which is at least one byte, so they
 * advance even on ill-formed input. to_valid_utf8 and debug_quoted replace ill-formed sequences
 * with U+FFFD, while trim_white_space and utf8_prefix keep them as they are. clip only chooses the
 * cut and leaves the ellipsis and size to the fmt formatter for Clipped.
 */
#include "base/text.hpp"

#include "base/unicode_tables.hpp"

namespace velto::base {

DecodedChar decode_utf8(std::string_view text) {
  // Reads text[0] without a check, so callers must never pass an empty view.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // The lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, and lone continuation bytes, reach the last
  // branch: they can only start overlong or out-of-range sequences, or no sequence at all.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // 0xE0 needs a second byte of at least 0xA0, which rules out overlong three-byte forms; 0xF0
    // below needs at least 0x90 for the same reason at four bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  // Each continuation byte adds six bits: "C3 A9" gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9,
  // and i ends at 2, which is the length.
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // On failure the length is i, the bytes checked so far: "E2 82 41" returns length 2, so "A" is
    // decoded on its own next; a truncated "E2 82" at the end also returns 2.
    if (i >= text.size()) return {kReplacementChar, i, false};
    const auto b = static_cast<unsigned char>(text[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kReplacementChar, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

// Picks one to four bytes by the code point's band; U+FFFD takes the three-byte form EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Copy the valid run in one go; most text is valid.
    std::size_t run = 0;
    // c keeps the decode that stopped the run. It is read only when the run ended on an ill-formed
    // sequence, because a run that reaches the end leaves at the empty check.
    DecodedChar c{};
    while (run < text.size()) {
      c = decode_utf8(text.substr(run));
      if (!c.valid) break;
      run += c.length;
    }
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    append_utf8(out, kReplacementChar);
    // Skips the whole maximal subpart that the single U+FFFD replaces.
    text.remove_prefix(c.length);
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Counts bytes that are not continuation bytes (10xxxxxx), so "C3 A9" counts as 1.
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: the kept part runs from the first to the end of the
  // last character that is not white space.
  std::size_t begin = text.size(), end = 0, at = 0;
  while (at < text.size()) {
    const auto c = decode_utf8(text.substr(at));
    if (!c.valid || !is_white_space(c.code_point)) {
      if (begin == text.size()) begin = at;
      end = at + c.length;
    }
    at += c.length;
  }
  // Empty or all-white-space text gives an empty view at the start of text.
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  // Each step takes at least one byte: "héllo" with max_chars 2 keeps "hé", which is three bytes.
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) at += decode_utf8(text.substr(at)).length;
  return text.substr(0, at);
}

Clipped clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {text, text.size()};
  // Back to the first byte of the character that straddles the cut (a
  // character has at most three continuation bytes).
  std::size_t cut = max_bytes;
  // text[cut] is in range because text is longer than max_bytes. Example: "aé" (61 C3 A9) with
  // max_bytes 2 finds continuation byte A9 at index 2 and cuts at 1, giving kept "a" and size 3,
  // which formats as "a… (3 bytes)".
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return {text.substr(0, cut), text.size()};
}

// Formats through the fmt::formatter specialization for Clipped, so the result matches what a log
// line embeds.
std::string clipped(std::string_view text, std::size_t max_bytes) { return fmt::to_string(clip(text, max_bytes)); }

}  // namespace velto::base

namespace velto::base {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    const auto raw = text.substr(0, c.length);
    text.remove_prefix(c.length);
    // An ill-formed sequence arrives here as U+FFFD, matches no case and ends in the replacement
    // branch below.
    switch (c.code_point) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c.valid && !is_debug_escaped(c.code_point)) {
      out.append(raw);
    } else if (c.valid) {
      out += "\\u{";
      constexpr char hex[] = "0123456789abcdef";
      std::string digits;
      // Prepending puts the most significant digit first with no leading zeros, and the
      // digits.empty() test guarantees at least one digit.
      for (auto v = static_cast<std::uint32_t>(c.code_point); v != 0 || digits.empty(); v >>= 4) {
        digits.insert(digits.begin(), hex[v & 0xF]);
      }
      out += digits;
      out += '}';
    } else {
      append_utf8(out, kReplacementChar);
    }
  }
  out += '"';
  return out;
}

std::string debug_optional_quoted(const std::optional<std::string>& text) {
  // Gives Some("x") for a value and None without one.
  return text ? "Some(" + debug_quoted(*text) + ")" : std::string("None");
}

}  // namespace velto::base
