#pragma once
// A UDP port mapping that the home router granted, and why there is none.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "rtc/transport/address_filters.hpp"
#include "rtc/upnp/gateway.hpp"

namespace velto::rtc {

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
  Ipv4 external_ip;        // public, as is_public_ipv4 accepts it
  Ipv4 lan_ip;             // the host's LAN address, the mapping's internal client
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;  // the ICE UDP port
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

}  // namespace velto::rtc
