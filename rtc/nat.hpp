#pragma once
// Router port mapping of the ICE UDP port, by UPnP IGD and NAT-PMP at once,
// and the renewal and removal of a granted mapping. Runs on the engine's
// runtime; every router request has a time limit, so a router that accepts
// and never answers delays the caller by a bounded time only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rtc/natpmp/client.hpp"
#include "rtc/port_mapping.hpp"

namespace velto::rtc {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kMappingLeaseSeconds = 86400;
inline constexpr std::string_view kMappingDescription = "velto";
// The most a NAT-PMP exchange waits for the gateway's response.
inline constexpr std::chrono::milliseconds kNatPmpResponseTimeout = 2s;

// False only when VELTO_UPNP is exactly "0"; read on every call.
bool upnp_enabled();

// Asks the router for a UDP mapping of `port`, both protocols at once, up to
// `attempts` times (0 counts as 1); the UPnP mapping wins when both succeed.
boost::asio::awaitable<PortMapResult> map_port(std::uint32_t attempts, std::uint16_t port);

// The client's first response within kNatPmpResponseTimeout.
boost::asio::awaitable<std::expected<natpmp::Response, std::string>> natpmp_map(natpmp::Client& client);

// Renews a mapping for another lease. Success only when the router accepted
// it: a UPnP answer without fault, or a NAT-PMP mapping response with result 0.
boost::asio::awaitable<std::expected<void, std::string>> renew_port_mapping(PortMapping mapping);

// Removes a mapping from the router: DeletePortMapping (its answer awaited
// within the SOAP time limit), or a NAT-PMP request of lifetime 0 sent
// without waiting. Outcomes are not reported.
boost::asio::awaitable<void> remove_port_mapping(PortMapping mapping);

}  // namespace velto::rtc
