#pragma once
// Router port mapping of the ICE UDP port, by UPnP IGD and NAT-PMP at once:
// the mapping the home router granted (or why there is none), and its
// renewal and removal. Runs on the engine's runtime; every router request has
// a time limit, so a router that accepts and never answers delays the caller
// by a bounded time only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "rtc/net/address.hpp"
#include "rtc/net/host_network.hpp"
#include "rtc/net/natpmp/client.hpp"
#include "rtc/net/upnp/gateway.hpp"

namespace velto::rtc::net {

// What is needed to renew or delete a mapping later.
struct MappingHandle {
  struct Upnp {
    upnp::Gateway gateway;
    std::uint16_t external_port = 0;
    friend bool operator==(const Upnp&, const Upnp&) = default;
  };
  struct NatPmp {
    std::uint16_t internal_port = 0;
    std::uint16_t external_port = 0;
    friend bool operator==(const NatPmp&, const NatPmp&) = default;
  };
  std::variant<Upnp, NatPmp> value;
  friend bool operator==(const MappingHandle&, const MappingHandle&) = default;
};

// Replacing or dropping a PortMapping sends nothing to the router.
struct PortMapping {
  MappingHandle handle;
  std::string_view label;  // "upnp" or "natpmp"
  Endpoint4 external;      // the router's public address (as is_public_ipv4 accepts it) and port
  Endpoint4 internal;      // the internal client: the host's LAN address and the ICE UDP port
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// Why map_port gave no mapping.
enum class MapMiss : std::uint8_t {
  Off,    // switched off by VELTO_UPNP
  NoLan,  // the host has no LAN IPv4 address
  Miss,   // no usable mapping from either protocol
};

// "off", "nolan", "miss"
std::string_view map_miss_text(MapMiss miss);

using PortMapResult = std::expected<PortMapping, MapMiss>;

// The kind of a result: the mapping's label, or the miss reason's text.
std::string_view map_result_label(const PortMapResult& result);

using namespace std::chrono_literals;

inline constexpr std::uint32_t kMappingLeaseSeconds = 86400;
inline constexpr std::string_view kMappingDescription = "velto";
// The most a NAT-PMP exchange waits for the gateway's response.
inline constexpr std::chrono::milliseconds kNatPmpResponseTimeout = 2s;

// Asks the router for a UDP mapping of `port`, both protocols at once, up to
// `attempts` times (0 counts as 1); the UPnP mapping wins when both succeed.
// Nothing is sent when `host` has mappings off or no LAN address.
boost::asio::awaitable<PortMapResult> map_port(std::uint32_t attempts, std::uint16_t port, HostNetwork host);

// The client's first response within kNatPmpResponseTimeout.
boost::asio::awaitable<std::expected<natpmp::Response, base::Error>> natpmp_map(natpmp::Client& client);

// Renews a mapping for another lease. Success only when the router accepted
// it: a UPnP answer without fault, or a NAT-PMP mapping response with result 0.
boost::asio::awaitable<std::expected<void, base::Error>> renew_port_mapping(PortMapping mapping);

// Removes a mapping from the router: DeletePortMapping (its answer awaited
// within the SOAP time limit), or a NAT-PMP request of lifetime 0 sent
// without waiting. Outcomes are not reported.
boost::asio::awaitable<void> remove_port_mapping(PortMapping mapping);

}  // namespace velto::rtc::net
