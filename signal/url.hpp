#pragma once
// The part of the WHATWG URL standard the signaling client needs: absolute
// URLs of the special schemes (ws, wss, http, https, ftp, file) with their
// host, port, path, query and fragment rules, and other schemes parsed far
// enough to name them. Host names outside ASCII are mapped to their IDNA form
// ("bücher.test" becomes "xn--bcher-kva.test") by libidn2.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velto::signal {

// The parser's error; text() gives its description.
enum class UrlError : std::uint8_t {
  RelativeUrlWithoutBase,
  EmptyHost,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  InvalidInternationalDomainName,
};
std::string_view url_error_text(UrlError error);

struct Ipv4 {
  std::uint32_t value;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
  std::array<std::uint16_t, 8> pieces;
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};
// A domain (ASCII, lower case), an address, or an opaque host of a non-special scheme.
using Host = std::variant<std::string, Ipv4, Ipv6>;

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The host as the URL writes it: IPv6 in square brackets; "" when there is none.
  std::string host_text() const;
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (80 for ws and http, 443 for wss and https).
  std::optional<std::uint16_t> port_or_default() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  // Only the scheme and the path change after parsing; the caller keeps them well-formed.
  void set_scheme(std::string scheme);
  void set_path(std::string path) { path_ = std::move(path); }

  // The serialisation.
  std::string text() const;
  // The serialisation with the user name and password masked, for logs and telemetry.
  std::string redacted() const;
  // The path with the query ("/a?b"), as an HTTP request target.
  std::string request_target() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string serialize(bool mask_credentials) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

std::string host_to_text(const Host& host);

// An address for the log and the window: a URL with a user name or password
// serialised with them masked; any other text as it stands.
std::string redacted_address(std::string_view address);

}  // namespace velto::signal
