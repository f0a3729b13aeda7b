#pragma once
// A UPnP internet gateway client: SSDP search and the WANIPConnection
// actions the port mapping uses. Every network wait has a time limit of its
// own, so a router that accepts and never answers costs a bounded time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "rtc/net/address.hpp"
#include "rtc/net/upnp/gateway.hpp"

namespace velto::rtc::net::upnp {

using namespace std::chrono_literals;

// The whole search: the SSDP answer, the device and service descriptions.
inline constexpr std::chrono::milliseconds kSearchTimeout = 2s;
// How long to wait for each single SSDP answer.
inline constexpr std::chrono::milliseconds kSingleResponseTimeout = 400ms;
// One SOAP request: connecting, sending, and the whole answer.
inline constexpr std::chrono::milliseconds kSoapTimeout = 2s;
// Random external ports tried when the gateway has no AddAnyPortMapping.
inline constexpr int kRandomPortTries = 8;

// How an action failed: the router replied with a SOAP fault or another
// HTTP status (Refused), or it could not be reached in time (Unanswered).
enum class ActionErrorKind : std::uint8_t { Unanswered, Refused };
using ActionError = base::KindError<ActionErrorKind>;

// Searches the LAN for an internet gateway from 0.0.0.0 port 0 and reads its
// descriptions; an error text when none is found within kSearchTimeout.
boost::asio::awaitable<std::expected<Gateway, base::Error>> search_gateway();

// AddPortMapping for UDP: external_port → lan:internal_port.
boost::asio::awaitable<std::expected<void, ActionError>> add_port_mapping(Gateway gateway, std::uint16_t external_port,
                                                                          Ipv4 lan, std::uint16_t internal_port,
                                                                          std::uint32_t lease_seconds,
                                                                          std::string description);

// Maps any free external port to lan:internal_port and returns it:
// AddAnyPortMapping with a random port when the gateway lists it, else
// AddPortMapping with random ports until one is granted.
boost::asio::awaitable<std::expected<std::uint16_t, ActionError>> add_any_port_mapping(Gateway gateway, Ipv4 lan,
                                                                                       std::uint16_t internal_port,
                                                                                       std::uint32_t lease_seconds,
                                                                                       std::string description);

// GetExternalIPAddress: the router's WAN address, IPv4 or IPv6.
boost::asio::awaitable<std::expected<boost::asio::ip::address, ActionError>> get_external_ip(Gateway gateway);

// DeletePortMapping for UDP and the external port.
boost::asio::awaitable<std::expected<void, ActionError>> delete_port_mapping(Gateway gateway,
                                                                             std::uint16_t external_port);

}  // namespace velto::rtc::net::upnp
