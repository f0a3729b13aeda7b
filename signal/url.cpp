/*
 * Parses absolute URL text into a Url by peeling it in layers: controls and tabs go, the scheme is
 * read up to its colon, fragment and query are cut off the end, the authority splits into user
 * info, host and port, and the remainder becomes the path. Hosts of special schemes are
 * percent-decoded, checked for forbidden characters, lower-cased or mapped through libidn2, and
 * read as IPv4 when the last label is numeric; bracketed hosts become IPv6. Serialisation runs
 * back through serialize, which text, redacted and redacted_address share, with host_to_text
 * writing addresses in their canonical form.
 */
#include "signal/url.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

namespace velto::signal {

namespace {

// The schemes that parse gives an authority even without slashes, lets backslash act as a slash,
// and gives the special query set and dot-segment path handling.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ws", "wss", "http", "https", "ftp", "file"};

bool is_special_scheme(std::string_view scheme) {
  return std::ranges::find(kSpecialSchemes, scheme) != kSpecialSchemes.end();
}

// file and every non-special scheme have no default, so port_or_default yields nullopt for them
// and an explicit port is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a non-hex character; callers use it both as the validity test and, compared with
// a base, to reject digits out of range, such as 8 in octal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below space or above tilde belong to every set, so C0 encodes only control and non-ASCII
// bytes; each other set adds the printable characters that would end or confuse its component,
// Userinfo the most since ':' and '@' delimit it.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Encodes byte by byte with upper-case hex, so a UTF-8 "é" becomes "%C3%A9" in any set; '%' is in
// no set, so already-encoded text passes through unchanged.
std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A '%' without two hex digits after it is copied as it stands: "%zz" and a trailing "%4" survive,
// while "%41" becomes "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A "0x" prefix selects base 16 and a leading 0 on a longer part selects base 8, so "0x10" is 16
  // and "010" is 8; a lone "0" stays decimal.
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  // A bare prefix such as "0x" counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Capping at 2^32 keeps long digit runs from overflowing while still failing every range check
    // in parse_ipv4, which only needs to know the part is too big.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large either way
  }
  return value;
}

// Decides whether a special host must be read as IPv4: true when the last label is all decimal
// digits or a 0x hex number. "a.0x1f" qualifies and "1.example" does not; a qualifying host that
// is not a valid address fails rather than staying a domain.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored ("127.0.0.1." ends in "1"); a host that is only an empty label
  // gives false.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const auto last = labels.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Takes one to four dot-separated parts. "127.1" gives parts 127 and 1; with two parts the last
// must be under 2^24, and the value is 127 shifted left 24 plus 1, which is 127.0.0.1.
// "0x7f000001" alone gives the same address.
std::expected<Ipv4, UrlError> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A trailing dot drops its empty part; an empty host keeps it, and that part then fails
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  }
  // With n parts the last may use 5 - n bytes: under 256 for four parts, under 2^32 for one.
  const auto limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t value = numbers.back();
  // Leading parts fill the top bytes in order, part 0 shifted by 24, part 1 by 16, part 2 by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint32_t>(value)};
}

// Reads up to eight 16-bit hex pieces, at most one "::" gap and an optional dotted IPv4 tail;
// compress remembers where the gap began and the pieces after it are moved to the end once all are
// read. "1::2" reads piece 1 then 2 with compress 1, and the move puts 2 in piece 7 with zeros
// between.
std::expected<Ipv6, UrlError> parse_ipv6(std::string_view s) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto fail = std::unexpected(UrlError::InvalidIpv6Address);
  // A leading colon must be half of a "::"; the gap then starts at piece 1.
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return fail;
    i += 2;
    compress = ++piece;
  }
  while (i < s.size()) {
    if (piece == 8) return fail;
    // A colon here follows a colon that ended the previous piece, so this is a "::"; a second gap
    // fails.
    if (s[i] == ':') {
      if (compress) return fail;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits form a piece, so "12345" fails when the fifth digit is neither ':'
    // nor '.'.
    while (length < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return fail;
      // The digits just read were really decimal, so reading restarts at them; at most six pieces
      // may come before, leaving two for the four bytes.
      i -= length;
      int numbers_seen = 0;
      while (i < s.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (s[i] == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return fail;
          }
        }
        if (i >= s.size() || !is_digit(s[i])) return fail;
        while (i < s.size() && is_digit(s[i])) {
          const int n = s[i] - '0';
          // A zero followed by more digits, such as "01", fails, unlike host IPv4 parts, where it
          // means octal.
          if (ipv4_piece == -1) {
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) return fail;
          ++i;
        }
        address.pieces[piece] = static_cast<std::uint16_t>(address.pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    // A colon must be followed by another piece, so a trailing single colon fails.
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return fail;
    } else if (i < s.size()) {
      return fail;
    }
    address.pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // swaps counts the pieces written after the gap; they move one at a time, last first, into
    // pieces 7 downward, and the swaps leave zeros where they were.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address.pieces[piece], address.pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// Used on the decoded host and again on the IDNA output; controls, space, DEL and the URL
// delimiters all give the same error.
std::optional<UrlError> forbidden_domain_character(std::string_view domain) {
  for (const char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return UrlError::InvalidDomainCharacter;
    }
  }
  return std::nullopt;
}

// An ASCII name is only lower-cased, unless a label claims to be an A-label ("xn--"):
// that one must decode, so it goes through the mapping as well.
bool needs_idna(std::string_view domain) {
  // Any byte at or above 0x80 needs mapping, whatever the labels look like.
  if (std::ranges::any_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return true;
  // Each label's first four characters are checked for a case-insensitive "xn--"; names without
  // one skip libidn2.
  for (std::size_t start = 0; start <= domain.size();) {
    const auto label = domain.substr(start, 4);
    if (label.size() == 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    const auto dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

// UTS #46 processing as URLs use it: non-transitional (so "ß" stays itself), without the
// STD3 ASCII rules (so "_" stays allowed). The input is the percent-decoded host, UTF-8.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  // The buffer belongs to libidn2 and is released through idn2_free by the unique_ptr on every
  // return path, failures included.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  // An empty result counts as failure, so a name that maps to nothing is an IDNA error rather than
  // an empty host.
  if (rc != IDN2_OK || out == nullptr || *out == '\0') {
    return std::unexpected(UrlError::InvalidInternationalDomainName);
  }
  return std::string(out);
}

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  // Square brackets select IPv6 for every scheme; "[::1" without the closing bracket fails.
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(UrlError::InvalidIpv6Address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return Host{*v6};
  }
  // Hosts of other schemes are opaque: neither decoded nor lower-cased, only checked for forbidden
  // characters and C0-encoded.
  if (!special) {
    for (const char c : input) {
      // The explicit length of 17 makes the leading NUL part of the set; the literal alone would
      // end at it.
      if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos) {
        return std::unexpected(UrlError::InvalidDomainCharacter);
      }
    }
    return Host{percent_encode(input, EncodeSet::C0)};
  }
  const auto decoded = percent_decode(input);
  // Forbidden ASCII survives the mapping unchanged, so it is named before the mapping runs.
  if (const auto bad = forbidden_domain_character(decoded)) return std::unexpected(*bad);
  std::string domain;
  if (needs_idna(decoded)) {
    auto mapped = domain_to_ascii(decoded);
    if (!mapped) return std::unexpected(mapped.error());
    // Full-width forms map to ASCII that a host may not hold ("a／b" becomes "a/b").
    if (const auto bad = forbidden_domain_character(*mapped)) return std::unexpected(*bad);
    domain = std::move(*mapped);
  } else {
    domain.reserve(decoded.size());
    for (const char ch : decoded) domain += to_lower(ch);
  }
  if (domain.empty()) return std::unexpected(UrlError::EmptyHost);
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::unexpected(v4.error());
    return Host{*v4};
  }
  return Host{std::move(domain)};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Lower-cased first so "%2E." and ".%2E" count alongside ".%2e".
bool is_double_dot(std::string_view s) {
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), to_lower);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits after one leading separator on '/' or '\', resolving dot segments as they come: ".."
// drops the previous segment, "." is dropped, and either one leaves an empty segment when last so
// the path keeps its trailing slash. "/a/b/../c" gives "/a/c"; "/a/.." gives "/".
std::string parse_special_path(std::string_view input) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || input[0] == '\\')) start = 1;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && input[end] != '\\') ++end;
    const auto segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::EmptyHost: return "empty host";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::InvalidInternationalDomainName: return "invalid international domain name";
  }
  // Reached only for a value outside the enumerators.
  return "invalid URL";
}

// Domains and opaque hosts return as stored; IPv4 is written as dotted decimal, most significant
// byte first; IPv6 in square brackets as lower-case hex.
std::string host_to_text(const Host& host) {
  if (const auto* domain = std::get_if<std::string>(&host)) return *domain;
  if (const auto* v4 = std::get_if<Ipv4>(&host)) {
    const auto v = v4->value;
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  const auto& pieces = std::get<Ipv6>(host).pieces;
  // Compress the first longest run of two or more zero pieces.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict '>' keeps the first of two equal runs, and a lone zero piece is never compressed:
    // pieces 1,0,0,0,2,0,0,3 give "[1::2:0:0:3]".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At piece 0 both colons are written; elsewhere the piece before already wrote one. A run
      // reaching piece 7 ends the text, as in "[1::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<Url, UrlError> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view input = cleaned;

  Url url;
  // The text must begin with a letter and the scheme may hold letters, digits, '+', '-' and '.' up
  // to a ':'; without a base, anything else, such as "/path", is an error.
  if (input.empty() || !is_alpha(input[0])) return std::unexpected(UrlError::RelativeUrlWithoutBase);
  std::size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::unexpected(UrlError::RelativeUrlWithoutBase);
  for (const char c : input.substr(0, colon)) url.scheme_ += to_lower(c);
  input.remove_prefix(colon + 1);
  // special is fixed by the scheme before the rest is read and chooses every later rule.
  const bool special = url.is_special();

  // Fragment and query come off the end first.
  if (const auto hash = input.find('#'); hash != std::string_view::npos) {
    url.fragment_ = percent_encode(input.substr(hash + 1), EncodeSet::Fragment);
    input = input.substr(0, hash);
  }
  if (const auto q = input.find('?'); q != std::string_view::npos) {
    url.query_ = percent_encode(input.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    input = input.substr(0, q);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // Special schemes always have an authority, even "http:h" without slashes; others only after
  // "//", and without one the rest becomes an opaque path and no host.
  const bool has_authority = special || input.starts_with("//");
  if (!has_authority) {
    url.path_ = percent_encode(input, EncodeSet::C0);  // an opaque path
    return url;
  }
  if (special) {
    while (!input.empty() && is_slash(input.front())) input.remove_prefix(1);
  } else {
    input.remove_prefix(2);
  }
  std::size_t authority_end = 0;
  while (authority_end < input.size() && !is_slash(input[authority_end])) ++authority_end;
  auto authority = input.substr(0, authority_end);
  const auto rest = input.substr(authority_end);

  // The last '@' splits, so "a@b@host" gives the user "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    // The first colon separates user from password; later colons belong to the password and are
    // encoded.
    const auto sep = userinfo.find(':');
    url.username_ = percent_encode(userinfo.substr(0, sep), EncodeSet::Userinfo);
    if (sep != std::string_view::npos) url.password_ = percent_encode(userinfo.substr(sep + 1), EncodeSet::Userinfo);
    authority.remove_prefix(at + 1);
  }
  // The port follows the first ':' outside square brackets.
  std::size_t port_colon = std::string_view::npos;
  // Bracket depth keeps an IPv6 literal's colons out, so "[::1]:8080" takes the colon after ']'.
  for (std::size_t i = 0, depth = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') ++depth;
    if (authority[i] == ']' && depth > 0) --depth;
    if (authority[i] == ':' && depth == 0) {
      port_colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    const auto port_text = authority.substr(port_colon + 1);
    // An empty port after the colon is accepted and sets no port.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return std::unexpected(UrlError::InvalidPort);
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run cannot overflow the 32-bit sum.
        if (port > 65535) return std::unexpected(UrlError::InvalidPort);
      }
      if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
    }
  }
  if (host_text.empty()) {
    // Among special schemes only file may have an empty host, and an empty host may carry no
    // credentials or port.
    if (special && url.scheme_ != "file") return std::unexpected(UrlError::EmptyHost);
    if (!url.username_.empty() || !url.password_.empty() || url.port_) return std::unexpected(UrlError::EmptyHost);
    url.host_ = Host{std::string()};
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
  }
  // Special paths get dot segments resolved; others are only encoded.
  url.path_ = special ? parse_special_path(rest) : percent_encode(rest, EncodeSet::Path);
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

void Url::set_scheme(std::string scheme) {
  scheme_ = std::move(scheme);
  if (port_ && port_ == default_port(scheme_)) port_.reset();
}

std::string Url::host_text() const { return host_ ? host_to_text(*host_) : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// "//" and credentials appear only with a host; a URL with an opaque path writes scheme, path,
// query and fragment. Masking replaces each present credential with "***".
std::string Url::serialize(bool mask) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += mask ? "***" : username_;
      if (!password_.empty()) out += ":" + (mask ? std::string("***") : password_);
      out += "@";
    }
    out += host_text();
    if (port_) out += fmt::format(":{}", *port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::text() const { return serialize(false); }
std::string Url::redacted() const { return serialize(true); }

std::string redacted_address(std::string_view address) {
  // Only an address with credentials is rewritten: the others stand as the
  // user wrote them.
  auto url = Url::parse(address);
  // Text that fails to parse, or has no credentials, comes back exactly as given, not normalised.
  if (!url || (url->username().empty() && url->password().empty())) return std::string(address);
  return url->redacted();
}

// An empty path still gives "/"; the fragment is never part of the target.
std::string Url::request_target() const {
  std::string target = path_.empty() ? "/" : path_;
  if (query_) target += "?" + *query_;
  return target;
}

}  // namespace velto::signal
