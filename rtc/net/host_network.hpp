#pragma once
// The host's side of a session's network, looked up once when the session
// starts and handed down from there: the LAN address (for the status line,
// the related address of the program's own candidates and the router
// mapping's internal client) and whether router mappings are asked for.

#include <optional>

#include "rtc/net/address.hpp"

namespace velto::rtc::net {

struct HostNetwork {
  std::optional<Ipv4> lan;  // local_ipv4(): none when the host has no route out
  bool upnp = true;         // false only when VELTO_UPNP is exactly "0"
  friend bool operator==(const HostNetwork&, const HostNetwork&) = default;
};

// Reads VELTO_UPNP and asks the routing table: blocks briefly, so the engine
// calls it on its blocking pool.
HostNetwork look_up_host_network();

}  // namespace velto::rtc::net
