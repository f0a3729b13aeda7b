#pragma once
// What STUN servers report about the ICE port: the per-server results of a
// probe round, how the NAT maps the port, and the texts and candidates made
// from them. The round itself, which needs the shared socket, lives beside
// the socket.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "rtc/net/address.hpp"
#include "webrtc/ice/candidate_init.hpp"

namespace velto::rtc::net {

// How the NAT maps the ICE port towards different destinations.
enum class MappingClass : std::uint8_t { Eim = 0, Edm = 1, Unknown = 2 };

// "eim", "edm", "unknown"
std::string_view mapping_class_name(MappingClass c);

// A public endpoint that viewers are told about. `label` is "stun" or the
// router mapping's label ("upnp", "natpmp").
struct PublicAddr {
  std::string_view label;
  Endpoint4 endpoint;
  MappingClass mapping_class = MappingClass::Unknown;
  friend bool operator==(const PublicAddr&, const PublicAddr&) = default;
};

// One STUN server's part of a probe round.
struct StunServerResult {
  std::optional<Endpoint4> mapped;  // what the server saw, public or not
  std::string_view label;           // stun_server_label of its URL
  // None when `mapped` is public; else "url", "dns", "build", "send", "timeout" or "cgnat".
  std::optional<std::string_view> error;
  std::optional<boost::asio::ip::address> server_ip;  // where the request went (plain IPv4 form)
  friend bool operator==(const StunServerResult&, const StunServerResult&) = default;
};

// The outcome of one probe round, or the best of several.
struct SrflxProbe {
  std::vector<StunServerResult> servers;  // one per URL, in list order
  std::optional<PublicAddr> chosen;       // the address to advertise
  MappingClass mapping_class = MappingClass::Unknown;
  std::uint8_t queried = 0;   // URLs that parsed
  std::uint8_t sent = 0;      // requests handed to the socket
  std::uint8_t answered = 0;  // servers whose answer carried an IPv4 mapped address

  // Whether another round is worth it after `rounds` rounds.
  static bool should_retry(const SrflxProbe& best, std::uint8_t rounds, std::uint8_t max_rounds);
  // The result to keep of the best so far and the latest round.
  static SrflxProbe better_of(SrflxProbe previous, SrflxProbe latest);

  friend bool operator==(const SrflxProbe&, const SrflxProbe&) = default;
};

// Eim when one (address, port) is seen at least twice and more often than
// any other; Unknown with fewer than two observations; Edm otherwise.
MappingClass classify_mapping(std::span<const Endpoint4> addresses);

// "stun:host:port" → (host, port). Only the lower-case "stun:" scheme; the
// port is decimal with an optional leading '+'. The host is not checked.
std::optional<std::pair<std::string, std::uint16_t>> parse_stun_url(std::string_view url);

// A short name for the server behind a URL: "cf", "goog1", "goog", "twilio" or "stun".
std::string_view stun_server_label(std::string_view url);

// "maps=" and one item per server, such as "10.1.2.3:50000@goog/198.51.100.20!cgnat" or "-@cf!dns".
std::string maps_summary(std::span<const StunServerResult> servers);

// A server-reflexive candidate for the public endpoint `mapped` of the ICE
// port `rport`, with the LAN address as related address (0.0.0.0 without one).
webrtc::ice::IceCandidateInit srflx_candidate_line(std::string_view foundation, std::uint32_t priority,
                                                   const Endpoint4& mapped, std::uint16_t rport,
                                                   std::optional<Ipv4> lan);

// The URLs probed for a table of STUN servers with `host` and `port` members,
// in table order ("stun:host:port").
template <typename Table>
std::vector<std::string> stun_urls(const Table& servers) {
  std::vector<std::string> urls;
  for (const auto& s : servers) {
    urls.push_back("stun:" + std::string(s.host) + ":" + std::to_string(s.port));
  }
  return urls;
}

}  // namespace velto::rtc::net
