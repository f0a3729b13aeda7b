#pragma once
// NAT-PMP messages (RFC 6886): the two requests the port mapping sends and
// the responses to them. All fields are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/error.hpp"
#include "rtc/net/address.hpp"

namespace velto::rtc::net::natpmp {

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::uint8_t kOpPublicAddress = 0;
inline constexpr std::uint8_t kOpMapUdp = 1;
// A response's opcode is the request's plus this.
inline constexpr std::uint8_t kResponseBit = 128;

// Version 0, opcode 0.
std::array<std::byte, 2> public_address_request();
// Version 0, opcode 1 (UDP), reserved, internal port, suggested external port, lifetime.
std::array<std::byte, 12> map_udp_request(std::uint16_t internal_port, std::uint16_t external_port,
                                          std::uint32_t lifetime_seconds);

struct Response {
  std::uint8_t opcode = 0;  // 128 public address, 129 UDP mapping, 130 TCP mapping
  std::uint16_t result_code = 0;
  std::uint32_t epoch = 0;
  Ipv4 public_address;              // opcode 128
  std::uint16_t internal_port = 0;  // opcodes 129 and 130
  std::uint16_t mapped_port = 0;
  std::uint32_t lifetime = 0;
  friend bool operator==(const Response&, const Response&) = default;
};

// A response datagram, or why it is not one. A response with an error result
// may be cut after its header.
std::expected<Response, base::Error> parse_response(std::span<const std::byte> datagram);

}  // namespace velto::rtc::net::natpmp
