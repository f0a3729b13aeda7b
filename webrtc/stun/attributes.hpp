#pragma once
// Value codecs of the typed STUN attributes (RFC 5389 section 15, RFC 8445
// section 16.1). Decoders take the attribute value without padding and
// return an error value for any malformed input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "webrtc/net/endpoint.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::webrtc::stun {

// MAPPED-ADDRESS: 0, family (1 IPv4, 2 IPv6), port, address.
std::vector<std::byte> encode_address(const net::Endpoint& endpoint);
std::expected<net::Endpoint, base::Error> decode_address(std::span<const std::byte> value);

// XOR-MAPPED-ADDRESS: the same layout with the port XORed with the top half
// of the magic cookie and the address with the cookie (IPv4) or the cookie
// followed by the transaction id (IPv6).
std::vector<std::byte> encode_xor_address(const net::Endpoint& endpoint, const TransactionId& id);
std::expected<net::Endpoint, base::Error> decode_xor_address(std::span<const std::byte> value, const TransactionId& id);

// ERROR-CODE: 21 zero bits, class (hundreds, 3..6), number (0..99), reason.
std::vector<std::byte> encode_error_code(const ErrorCode& error);
std::expected<ErrorCode, base::Error> decode_error_code(std::span<const std::byte> value);

std::expected<std::uint32_t, base::Error> decode_u32(std::span<const std::byte> value);
std::expected<std::uint64_t, base::Error> decode_u64(std::span<const std::byte> value);

// Big-endian helpers shared by the codecs.
inline void put_u16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xFF));
}
inline void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}
inline std::uint16_t get_u16(std::span<const std::byte> in, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(in[at]) << 8) | std::to_integer<unsigned>(in[at + 1]));
}
inline std::uint32_t get_u32(std::span<const std::byte> in, std::size_t at) {
  return (std::uint32_t{get_u16(in, at)} << 16) | get_u16(in, at + 2);
}

}  // namespace velto::webrtc::stun
