/*
 * Formats endpoints as text, folds IPv4-mapped IPv6 addresses back to plain IPv4, and hashes
 * endpoints for routing tables.
 */
#include "webrtc/net/endpoint.hpp"

#include <fmt/format.h>

namespace velto::webrtc::net {

std::string to_string(const Endpoint& endpoint) {
  const auto& address = endpoint.address();
  // IPv6 addresses are bracketed so that the port's colon is not read as part of the address.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

IpAddress unmap_v4(const IpAddress& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

Endpoint unmap_v4(const Endpoint& endpoint) { return Endpoint(unmap_v4(endpoint.address()), endpoint.port()); }

std::size_t EndpointHash::operator()(const Endpoint& endpoint) const noexcept {
  std::size_t h = std::hash<unsigned short>{}(endpoint.port());
  // Each value is folded into the running hash in the manner of hash_combine, starting from the
  // port's hash.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const auto& address = endpoint.address();
  if (address.is_v4()) {
    mix(address.to_v4().to_uint());
  } else {
    // IPv6 mixes all 16 bytes one at a time and then the scope id, so the same link-local address
    // on two interfaces hashes apart.
    for (auto byte : address.to_v6().to_bytes()) mix(byte);
    mix(address.to_v6().scope_id());
  }
  return h;
}

}  // namespace velto::webrtc::net
