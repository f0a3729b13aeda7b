/*
 * Parses ICE candidate attribute lines into Candidate and writes them back out. Parsing trims the
 * line, drops an optional "a=", requires a case-insensitive "candidate:" prefix, splits the rest
 * on spaces and tabs, and checks eight fixed fields using small character-class and bounded-number
 * helpers. Optional raddr and rport follow, in that order, and every remaining field pair is kept
 * as an extension. serialize writes fields back in the same order, and ip, is_udp and extension
 * read the parsed values; every failure is a base::Error prefixed with "candidate: ".
 */
#include "webrtc/ice/candidate.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace velto::webrtc::ice {

namespace {

// Foundation characters: letters, digits, '+' and '/'.
bool is_ice_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// RFC 4566 token-char: visible ASCII except the separators.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Excludes space, control bytes and every byte above 0x7E.
  if (u < 0x21 || u > 0x7E) return false;
  return c != '"' && c != '(' && c != ')' && c != ',' && c != '/' && c != ':' && c != ';' && c != '<' && c != '=' &&
         c != '>' && c != '?' && c != '@' && c != '[' && c != '\\' && c != ']';
}

// An empty string passes; split_fields never yields empty fields.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_vchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Unlike token characters, this accepts bytes from 0x80 upward, so UTF-8 extension values pass.
  return u >= 0x21 && u != 0x7F;  // visible ASCII and UTF-8 bytes
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

template <typename T>
std::optional<T> parse_number(std::string_view s, std::size_t max_digits, std::uint64_t max_value) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || v > max_value) return std::nullopt;
  return static_cast<T>(v);
}

// Runs of spaces or tabs separate fields and never create empty ones, e.g. " a  b\t" gives {"a",
// "b"}.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    if (at >= s.size()) break;
    auto end = at;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    fields.push_back(s.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Checks only length and characters, so hostnames, IPv4, and IPv6 with a '%' zone pass; ip() does
// the real address parse.
bool valid_address(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_' && c != '%') {
      return false;
    }
  }
  return true;
}

std::unexpected<base::Error> fail(std::string text) {
  return std::unexpected(base::Error("candidate: " + std::move(text)));
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  // Reached only for a value outside the listed enumerators.
  return "host";
}

std::expected<Candidate, base::Error> Candidate::parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  if (text.size() < kPrefix.size() || !iequals(text.substr(0, kPrefix.size()), kPrefix)) {
    return fail("missing \"candidate:\"");
  }
  text.remove_prefix(kPrefix.size());
  const auto f = split_fields(text);
  // The eight are foundation, component, transport, priority, address, port, "typ" and the type
  // name.
  if (f.size() < 8) return fail(fmt::format("{} fields, expected at least 8", f.size()));

  Candidate c;
  if (f[0].size() > 32 || !all_of(f[0], is_ice_char)) return fail("bad foundation");
  c.foundation = f[0];
  // Component must be 1 to 256; zero is rejected just below.
  const auto component = parse_number<std::uint16_t>(f[1], 3, 256);
  if (!component || *component == 0) return fail("bad component id");
  c.component = *component;
  // Any token is accepted as transport; is_udp decides later whether it is UDP.
  if (!all_of(f[2], is_token_char)) return fail("bad transport");
  c.transport = f[2];
  const auto priority = parse_number<std::uint32_t>(f[3], 10, std::numeric_limits<std::uint32_t>::max());
  if (!priority) return fail("bad priority");
  c.priority = *priority;
  if (!valid_address(f[4])) return fail("bad connection address");
  c.address = f[4];
  const auto port = parse_number<std::uint16_t>(f[5], 5, 65535);
  if (!port) return fail("bad port");
  c.port = *port;
  // "typ" and the type names must match exactly, in lowercase.
  if (f[6] != "typ") return fail("missing \"typ\"");
  if (f[7] == "host") {
    c.type = CandidateType::Host;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::ServerReflexive;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::PeerReflexive;
  } else if (f[7] == "relay") {
    c.type = CandidateType::Relay;
  } else {
    return fail("unknown candidate type");
  }

  std::size_t i = 8;
  // raddr is recognised only right after the type, and rport only after that; "rport 9 raddr x"
  // parses rport and then treats raddr as an extension.
  if (i + 1 < f.size() && f[i] == "raddr") {
    if (!valid_address(f[i + 1])) return fail("bad related address");
    c.related_address = std::string(f[i + 1]);
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    const auto rport = parse_number<std::uint16_t>(f[i + 1], 5, 65535);
    if (!rport) return fail("bad related port");
    c.related_port = *rport;
    i += 2;
  }
  // Remaining fields are taken in name and value pairs, so an odd count fails.
  for (; i < f.size(); i += 2) {
    if (!all_of(f[i], is_token_char)) return fail("bad extension name");
    if (i + 1 >= f.size()) return fail(fmt::format("extension {} without a value", f[i]));
    if (!all_of(f[i + 1], is_vchar)) return fail("bad extension value");
    c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  }
  return c;
}

std::string Candidate::serialize() const {
  // Fields are joined by single spaces without "a=", and transport keeps the case it was parsed
  // with.
  auto out = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority, address,
                         port, candidate_type_name(type));
  if (related_address) out += fmt::format(" raddr {}", *related_address);
  if (related_port) out += fmt::format(" rport {}", *related_port);
  for (const auto& [name, value] : extensions) out += fmt::format(" {} {}", name, value);
  return out;
}

bool Candidate::is_udp() const { return iequals(transport, "udp"); }

std::optional<net::IpAddress> Candidate::ip() const {
  boost::system::error_code ec;
  // Fails for anything that is not an IP literal, such as a hostname.
  auto address_value = boost::asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  return address_value;
}

std::optional<std::string_view> Candidate::extension(std::string_view name) const {
  for (const auto& [n, v] : extensions) {
    // The first extension with that exact, case-sensitive name wins.
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace velto::webrtc::ice
