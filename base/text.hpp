#pragma once
// UTF-8 helpers: validation, decoding by code point, and lossy repair.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velto::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

struct DecodedChar {
  char32_t code_point;  // kReplacementChar for an ill-formed sequence
  std::size_t length;   // bytes consumed (at least 1)
  bool valid;
};

// Decodes the character at the start of `text` (which must not be empty).
// An ill-formed sequence consumes its maximal subpart, as the Unicode
// standard recommends for replacement.
DecodedChar decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

// The number of characters (code points) in valid UTF-8 `text`.
std::size_t utf8_length(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without the White_Space characters at either end. Ill-formed bytes
// are not white space, so they stay.
std::string_view trim_white_space(std::string_view text);

// The first `max_chars` characters of `text`, never splitting one; an
// ill-formed sequence counts as one character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace velto::base

namespace velto::base {

// The quoted debug form of a string: "..." with backslash, quote, \t, \r, \n
// and \0 escaped, and combining marks, control, format, separator (other than
// the space), private-use and unassigned characters as \u{hex}. An ill-formed
// sequence shows as U+FFFD.
std::string debug_quoted(std::string_view text);

// The debug form of an optional value: Some(<debug form>) or None.
std::string debug_optional_quoted(const std::optional<std::string>& text);

}  // namespace velto::base

namespace velto::base {

// Text from outside (a server's message, an SDP, a candidate, a peer's id or
// name, an error that quotes them) as a log line or an event's text embeds
// it: whole when it has at most `max_bytes` bytes; else its first bytes up
// to `max_bytes`, never splitting a character, then "… ({} bytes)" with the
// size of the whole. A peer must not fill the log file with one message.
inline constexpr std::size_t kOutsideTextBytes = 2048;

struct Clipped {
  std::string_view kept;
  std::size_t size;  // of the whole text
};

// A view for fmt: nothing is copied until it is formatted.
Clipped clip(std::string_view text, std::size_t max_bytes = kOutsideTextBytes);
// The same as one text.
std::string clipped(std::string_view text, std::size_t max_bytes = kOutsideTextBytes);

}  // namespace velto::base

template <>
struct fmt::formatter<velto::base::Clipped> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const velto::base::Clipped& text, Context& ctx) const {
    auto out = std::copy(text.kept.begin(), text.kept.end(), ctx.out());
    if (text.kept.size() == text.size) return out;
    return fmt::format_to(out, "\u2026 ({} bytes)", text.size);
  }
};
