#pragma once
// The candidate attribute of RFC 8839 section 5.1:
//   candidate:<foundation> <component> <transport> <priority>
//             <connection-address> <port> typ <type>
//             [raddr <address>] [rport <port>] *(<name> <value>)
// Parsed from text that came from a peer, so every field is checked and a
// malformed line gives an error value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "webrtc/net/endpoint.hpp"

namespace velto::webrtc::ice {

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay"
std::string_view candidate_type_name(CandidateType type);

struct Candidate {
  std::string foundation;         // 1..32 ice-chars
  std::uint16_t component = 1;    // 1..256
  std::string transport = "udp";  // as written; compare with is_udp()
  std::uint32_t priority = 0;
  std::string address;  // an IP address, or a name as written (such as an mDNS ".local" name)
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::vector<std::pair<std::string, std::string>> extensions;  // in order, such as ("generation", "0")

  // Takes "candidate:..." (the attribute value) or a whole "a=candidate:..."
  // line; a trailing line end is ignored.
  static std::expected<Candidate, base::Error> parse(std::string_view text);
  // "candidate:..." with single blanks between the fields.
  std::string serialize() const;

  bool is_udp() const;
  // The connection address when it is an IP address (IPv6 without brackets).
  std::optional<net::IpAddress> ip() const;
  std::optional<std::string_view> extension(std::string_view name) const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace velto::webrtc::ice
