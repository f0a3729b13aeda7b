/*
 * Parses JSON text into a Value tree by recursive descent over a byte cursor. value() peeks past
 * white space and dispatches on the first byte to ident, number, string_body, array or object.
 * array and object loop through next_element or next_key, calling value() for each element and
 * pairing enter() with leave() to bound nesting. Each error carries a line and column that at()
 * works out from a cursor position. parse() then requires that only white space follows the single
 * top-level value.
 */
#include "base/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace velto::base::json {

namespace {

// Shared message texts, so EOF and number errors read the same wherever they are found.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string copies as they are: printable ASCII other than '"' and '\\'.
// Everything else ends the fast scan.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Only 0x20..0x7F minus the quote and backslash are set; control bytes, '"', '\\' and every byte
  // from 0x80 stay false so the scan stops on them.
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

// Returns -1 for any byte that is not a hex digit, which hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decimal magnitude of a number literal whose conversion was out of
// range: positive means it overflowed, otherwise it underflowed.
bool literal_overflows(std::string_view lit) {
  // The literal comes from number(), so it is never empty and starts with '-' or a digit.
  std::size_t i = lit[0] == '-' ? 1 : 0;
  // mag ends as the power of ten just above the leading nonzero digit: "123.4" gives 3, and "0.05"
  // gives -1 for the one zero between the point and the 5.
  long long mag = 0;
  bool seen_nonzero = false;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++mag;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (seen_nonzero) continue;
      if (lit[i] != '0') {
        seen_nonzero = true;
      } else {
        --mag;
      }
    }
  }
  long long exp = 0;
  bool exp_negative = false;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    // number() has already checked that a digit follows the 'e' or its sign, so this index is in
    // range.
    if (lit[i] == '+' || lit[i] == '-') exp_negative = lit[i++] == '-';
    // Capped at 10^12 so a long run of exponent digits cannot overflow long long; only the sign of
    // the sum is used.
    for (; i < lit.size(); ++i) exp = std::min<long long>(exp * 10 + (lit[i] - '0'), 1'000'000'000'000LL);
  }
  // Example: "1e400" gives 1 + 400 > 0, an overflow; "0.05e-400" gives -1 - 400, an underflow.
  return mag + (exp_negative ? -exp : exp) > 0;
}

}  // namespace

// Leaves the cursor on the byte it returns, so the caller can inspect it before consuming it; at
// end of text the cursor sits at text_.size().
std::optional<char> Reader::peek() {
  while (index_ < text_.size() && is_ws(text_[index_])) ++index_;
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

JsonError Reader::at(std::size_t index, std::string message) const {
  // Example: in "a\nbc" index 3 finds the line feed at 1, so the line starts at 2, the line is 2
  // and the column 1.
  const auto before = text_.substr(0, index);
  const auto last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::size_t line = 1;
  // Counts line feeds only up to the start of the current line, which includes the one rfind
  // found.
  for (std::size_t i = 0; i < line_start; ++i) line += text_[i] == '\n';
  return JsonError(std::move(message), line, index - line_start);
}

JsonError Reader::peek_error(std::string message) const {
  // Points one past the cursor so the unconsumed offending byte is counted; at end of text index_
  // + 1 would pass the end, hence the cap.
  return at(std::min(index_ + 1, text_.size()), std::move(message));
}

JsonError Reader::positioned(JsonError e) const {
  // An error that already has a position keeps it; any other gets the cursor's position with its
  // message unchanged.
  if (e.has_position()) return e;
  return error(e.message());
}

Result<Value> Reader::value() {
  const auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (*c) {
    case 'n':
      // The first letter is consumed here, so ident checks only the rest: "nul" at end of text
      // fails with the EOF message, "nulx" with "expected ident".
      ++index_;
      if (auto r = ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return Value();
    case 't':
      ++index_;
      if (auto r = ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    case 'f':
      ++index_;
      if (auto r = ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    // The minus sign is consumed before number(), which recovers the literal's start from index_ -
    // 1.
    case '-': ++index_; return number(true);
    case '"': {
      ++index_;
      auto s = string_body();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(*s));
    }
    // The bracket is not consumed here; enter() consumes it after the depth check.
    case '[': return array();
    case '{': return object();
    default:
      if (is_digit(*c)) return number(false);
      // Anything else, such as '+', '.', a closing bracket or another letter, starts no value;
      // peek_error counts that byte.
      return std::unexpected(peek_error("expected value"));
  }
}

Result<void> Reader::ident(std::string_view rest) {
  // Each byte is consumed before the comparison, so a mismatch is reported at the position just
  // after the wrong byte.
  for (const char expected : rest) {
    if (index_ == text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (text_[index_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// On entry the cursor is on the first digit, after the '-' of a negative number.
Result<Value> Reader::number(bool negative) {
  // start includes the '-', so the literal handed to from_chars carries the sign.
  const std::size_t start = negative ? index_ - 1 : index_;
  const std::size_t n = text_.size();
  if (index_ == n) return std::unexpected(error(std::string(kEofValue)));
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool too_long = false;  // more integer digits than a u64 holds
  if (first == '0') {
    // Only one leading zero.
    if (index_ < n && is_digit(text_[index_])) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (index_ < n && is_digit(text_[index_])) {
      const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      // Tests significand * 10 + digit > UINT64_MAX without overflowing: 18446744073709551615
      // still fits, while 18446744073709551616 trips the test at its last digit and is read as a
      // double.
      if (significand > (kMax - digit) / 10) {
        too_long = true;
        while (index_ < n && is_digit(text_[index_])) ++index_;
        break;
      }
      significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    // Reached for a '-' followed by a non-digit such as "-a"; that byte is already consumed, so
    // the error counts it.
    return std::unexpected(error(std::string(kInvalidNumber)));
  }

  // A too-long integer is parsed as a double even with no fraction or exponent.
  bool is_float = too_long;
  if (index_ < n && text_[index_] == '.') {
    ++index_;
    const std::size_t digits_at = index_;
    while (index_ < n && is_digit(text_[index_])) ++index_;
    if (index_ == digits_at) {
      // "1." at end of text reports EOF, while "1.x" reports an invalid number at the 'x'.
      return std::unexpected(peek_error(std::string(index_ < n ? kInvalidNumber : kEofValue)));
    }
    is_float = true;
  }
  if (index_ < n && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < n && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    // "1e" and "1e+" at end of text report EOF; "1ex" reports an invalid number counting the 'x'.
    if (index_ == n) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(text_[index_++])) return std::unexpected(error(std::string(kInvalidNumber)));
    while (index_ < n && is_digit(text_[index_])) ++index_;
    is_float = true;
  }

  if (!is_float) {
    if (!negative) return Value(significand);
    // 2^63 is the magnitude of INT64_MIN and has no positive int64 counterpart.
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    // -0 and integers below the signed range are read as doubles.
    if (significand == 0) return Value(-0.0);
    // Example: "-5" gives significand 5 and the int64 -5.
    if (significand < kMinMagnitude) return Value(-static_cast<std::int64_t>(significand));
    // Negating 2^63 as an int64 would overflow, so INT64_MIN is returned directly.
    if (significand == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
    // "-9223372036854775809" and every larger magnitude become doubles.
    return Value(-static_cast<double>(significand));
  }
  const auto literal = text_.substr(start, index_ - start);
  double d = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; an underflowing literal such as "1e-400" reads as zero with the
    // literal's sign.
    if (literal_overflows(literal)) return std::unexpected(error("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != literal.data() + literal.size()) {
    // The grammar above accepts only what from_chars reads.
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  return Value(d);
}

// The bytes from `from` to the closing quote, escapes counted as written: no
// escape decodes to more bytes than it takes, so this bounds the string.
std::size_t Reader::raw_string_length(std::size_t from) const {
  const std::size_t n = text_.size();
  for (std::size_t i = from; i < n;) {
    // Each quote found is a candidate end; the run of backslashes before it decides whether it is
    // escaped.
    const void* quote = std::memchr(text_.data() + i, '"', n - i);
    if (!quote) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
    // Escaped only behind an odd run of backslashes.
    std::size_t slashes = 0;
    while (at - slashes > from && text_[at - slashes - 1] == '\\') ++slashes;
    // Example: `a\\"` has two backslashes before the quote, an even run, so that quote closes the
    // string; in `a\"` the single backslash escapes it and the search goes on.
    if (slashes % 2 == 0) return at - from;
    i = at + 1;
  }
  // With no closing quote the rest of the text is the bound; string_body then fails at EOF.
  return n - from;
}

Result<std::string> Reader::string_body() {
  std::string out;
  const char* p = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = index_;
  std::size_t run = index_;  // first byte not yet copied to `out`
  bool ill_formed = false;
  for (;;) {
    while (index_ < n && kPlain[static_cast<unsigned char>(p[index_])]) ++index_;
    // An unclosed string fails here, counting every byte to the end of text.
    if (index_ == n) return std::unexpected(error(std::string(kEofString)));
    const auto b = static_cast<unsigned char>(p[index_]);
    if (b >= 0x80) {
      // Checked here, reported once the string is closed.
      const auto c = decode_utf8(text_.substr(index_));
      ill_formed |= !c.valid;
      index_ += c.length;
    } else if (b == '"') {
      out.append(p + run, index_ - run);
      ++index_;
      // An ill-formed sequence anywhere in the string fails it, at the position just after the
      // closing quote.
      if (ill_formed) return std::unexpected(error("invalid unicode code point"));
      return out;
    } else if (b == '\\') {
      // Allocated once, at its full size: a long string that grew step by
      // step would take and give back heap pages on every read.
      if (run == start) out.reserve(raw_string_length(start));
      out.append(p + run, index_ - run);
      ++index_;
      if (auto r = escape(out); !r) return std::unexpected(std::move(r.error()));
      run = index_;
    } else {
      ++index_;
      // The control byte is consumed first, so the error position counts it.
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

// After the backslash.
Result<void> Reader::escape(std::string& out) {
  // A backslash that is the last byte of the text is reported as EOF in a string.
  if (index_ == text_.size()) return std::unexpected(error(std::string(kEofString)));
  // The escape letter is consumed before the switch, so an invalid escape's position counts it.
  switch (text_[index_++]) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto high = hex4();
  if (!high) return std::unexpected(std::move(high.error()));
  // A UTF-16 surrogate must come as a leading one followed by an escaped trailing one.
  if (*high >= 0xDC00 && *high <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  // A value outside D800..DFFF is a complete character and goes out directly as UTF-8.
  if (*high < 0xD800 || *high > 0xDBFF) {
    append_utf8(out, *high);
    return {};
  }
  for (const char expected : {'\\', 'u'}) {
    if (index_ == text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[index_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto low = hex4();
  if (!low) return std::unexpected(std::move(low.error()));
  if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
  return {};
}

Result<char32_t> Reader::hex4() {
  // Written as a difference so it cannot wrap, since index_ never exceeds the size.
  if (text_.size() - index_ < 4) {
    // Moving to the end makes the EOF error count all remaining bytes.
    index_ = text_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Each digit is consumed first, so an invalid one is counted in the error position.
    const int h = hex_value(text_[index_++]);
    if (h < 0) return std::unexpected(error("invalid escape"));
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

Result<void> Reader::enter() {
  // remaining_depth_ starts at kMaxDepth + 1, so kMaxDepth levels can be open and the next enter()
  // reaches 0 and fails; the increment undoes that failed step.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    // The bracket stays unconsumed and is counted by peek_error.
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  ++index_;
  return {};
}

void Reader::leave() {
  // Consumes the closing bracket that next_element or next_key saw and left in place.
  ++remaining_depth_;
  ++index_;
}

// `first` is true before the first element, so no comma is expected then and "[]" ends at once.
Result<bool> Reader::next_element(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++index_;
    c = peek();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    // "[1,]" fails here, at the bracket.
    if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  }
  first = false;
  return true;
}

Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  // An empty object "{}" ends here before any key.
  if (*c == '}') return std::optional<std::string>();
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++index_;
    c = peek();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  }
  first = false;
  // Reachable only after a comma, since a brace seen first already returned above; "{"a":1,}"
  // fails here.
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  ++index_;
  auto key = string_body();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::colon() {
  const auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++index_;
  return {};
}

Result<Value> Reader::array() {
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  Array elements;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto v = value();
    if (!v) return std::unexpected(std::move(v.error()));
    // Elements keep their order in the text.
    elements.push_back(std::move(*v));
  }
  leave();
  return Value(std::move(elements));
}

Result<Value> Reader::object() {
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  Object members;
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
    auto v = value();
    if (!v) return std::unexpected(std::move(v.error()));
    // Members keep their order in the text, and this loop keeps every member, even when names
    // repeat.
    members.push_back(Member{std::move(**key), std::move(*v)});
  }
  leave();
  return Value(std::move(members));
}

Result<void> Reader::finish() {
  // Any byte other than white space after the value, such as the second value in "1 2", is
  // reported here.
  if (peek()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

std::expected<Value, JsonError> parse(std::string_view text) {
  Reader reader(text);
  auto v = reader.value();
  // A parse error goes back unchanged, without the trailing-characters check.
  if (!v) return v;
  if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

}  // namespace velto::base::json
