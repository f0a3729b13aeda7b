/*
 * Encodes and decodes the values of the address, ERROR-CODE and integer STUN attributes. One
 * private encode/decode pair serves both MAPPED-ADDRESS and XOR-MAPPED-ADDRESS: a null transaction
 * id selects an all-zero pad and a zero port mask, so the same byte loops leave port and address
 * unchanged, while a given id masks both. The public wrappers only choose that pointer, and every
 * decoder reports a bad size or value as an error value.
 */
#include "webrtc/stun/attributes.hpp"

#include <array>

#include <fmt/format.h>

namespace velto::webrtc::stun {

namespace {

constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

// The 16 bytes an IPv6 address is XORed with: the cookie, then the id.
std::array<std::uint8_t, 16> xor_pad(const TransactionId& id) {
  // Bytes 0..3 hold the cookie big-endian and bytes 4..15 the twelve id bytes. IPv4 uses only the
  // first four, so its address mask is the cookie alone.
  std::array<std::uint8_t, 16> pad{};
  pad[0] = static_cast<std::uint8_t>(kMagicCookie >> 24);
  pad[1] = static_cast<std::uint8_t>(kMagicCookie >> 16);
  pad[2] = static_cast<std::uint8_t>(kMagicCookie >> 8);
  pad[3] = static_cast<std::uint8_t>(kMagicCookie);
  for (std::size_t i = 0; i < id.size(); ++i) pad[4 + i] = std::to_integer<std::uint8_t>(id[i]);
  return pad;
}

// Layout: a zero byte, the family, the port, then 4 or 16 address bytes, 8 or 20 bytes in all.
// With an id the port is XORed with the cookie's top half, 0x2112: port 3478 (0x0D96) goes out as
// 0x2C84.
std::vector<std::byte> encode(const net::Endpoint& endpoint, const TransactionId* id) {
  std::vector<std::byte> out;
  const auto address = endpoint.address();
  const auto pad = id ? xor_pad(*id) : std::array<std::uint8_t, 16>{};
  out.push_back(std::byte{0});
  out.push_back(std::byte{address.is_v4() ? kFamilyV4 : kFamilyV6});
  put_u16(out, static_cast<std::uint16_t>(endpoint.port() ^ (id ? kMagicCookie >> 16 : 0)));
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(std::byte(bytes[i] ^ pad[i]));
  } else {
    const auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.push_back(std::byte(bytes[i] ^ pad[i]));
  }
  return out;
}

// The port is read before the family is known because it sits at the same offset for both
// families. The first byte is not examined.
std::expected<net::Endpoint, base::Error> decode(std::span<const std::byte> value, const TransactionId* id) {
  if (value.size() < 4) return std::unexpected(base::Error(fmt::format("address attribute of {} bytes", value.size())));
  const auto family = std::to_integer<std::uint8_t>(value[1]);
  const auto pad = id ? xor_pad(*id) : std::array<std::uint8_t, 16>{};
  const auto port = static_cast<std::uint16_t>(get_u16(value, 2) ^ (id ? kMagicCookie >> 16 : 0));
  if (family == kFamilyV4) {
    // An exact size is required, so trailing bytes after the address fail just as a short value
    // does.
    if (value.size() != 8)
      return std::unexpected(base::Error(fmt::format("IPv4 address attribute of {} bytes", value.size())));
    boost::asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = std::to_integer<std::uint8_t>(value[4 + i]) ^ pad[i];
    return net::Endpoint(boost::asio::ip::address_v4(bytes), port);
  }
  if (family == kFamilyV6) {
    if (value.size() != 20) {
      return std::unexpected(base::Error(fmt::format("IPv6 address attribute of {} bytes", value.size())));
    }
    boost::asio::ip::address_v6::bytes_type bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = std::to_integer<std::uint8_t>(value[4 + i]) ^ pad[i];
    return net::Endpoint(boost::asio::ip::address_v6(bytes), port);
  }
  // A family other than the two known ones is rejected even when the size would fit.
  return std::unexpected(base::Error(fmt::format("unknown address family {}", family)));
}

}  // namespace

std::vector<std::byte> encode_address(const net::Endpoint& endpoint) { return encode(endpoint, nullptr); }
std::expected<net::Endpoint, base::Error> decode_address(std::span<const std::byte> value) {
  return decode(value, nullptr);
}
std::vector<std::byte> encode_xor_address(const net::Endpoint& endpoint, const TransactionId& id) {
  return encode(endpoint, &id);
}
std::expected<net::Endpoint, base::Error> decode_xor_address(std::span<const std::byte> value,
                                                             const TransactionId& id) {
  return decode(value, &id);
}

// Splits the code into class and number after two zero bytes: 401 becomes bytes 4 and 1. The
// reason follows unpadded, since the attribute writer pads it, and the code is not range-checked
// here.
std::vector<std::byte> encode_error_code(const ErrorCode& error) {
  std::vector<std::byte> out;
  put_u16(out, 0);
  out.push_back(std::byte(error.code / 100));
  out.push_back(std::byte(error.code % 100));
  for (char c : error.reason) out.push_back(std::byte(c));
  return out;
}

std::expected<ErrorCode, base::Error> decode_error_code(std::span<const std::byte> value) {
  if (value.size() < 4) return std::unexpected(base::Error(fmt::format("ERROR-CODE of {} bytes", value.size())));
  // Only the low three bits of the third byte carry the class, so other reserved bits are masked
  // off. Bytes 00 00 04 57 decode to 487.
  const auto cls = std::to_integer<unsigned>(value[2]) & 0x07;
  const auto number = std::to_integer<unsigned>(value[3]);
  if (cls < 3 || cls > 6 || number > 99) {
    return std::unexpected(base::Error(fmt::format("ERROR-CODE class {} number {}", cls, number)));
  }
  ErrorCode error;
  error.code = static_cast<std::uint16_t>(cls * 100 + number);
  // The reason is every remaining byte, possibly none, taken as raw text with no encoding check.
  error.reason.assign(reinterpret_cast<const char*>(value.data() + 4), value.size() - 4);
  return error;
}

std::expected<std::uint32_t, base::Error> decode_u32(std::span<const std::byte> value) {
  if (value.size() != 4) return std::unexpected(base::Error(fmt::format("32-bit attribute of {} bytes", value.size())));
  return get_u32(value, 0);
}

std::expected<std::uint64_t, base::Error> decode_u64(std::span<const std::byte> value) {
  if (value.size() != 8) return std::unexpected(base::Error(fmt::format("64-bit attribute of {} bytes", value.size())));
  // Two big-endian halves, high first, the same order the ICE-CONTROLLING and ICE-CONTROLLED
  // builders write.
  return (std::uint64_t{get_u32(value, 0)} << 32) | get_u32(value, 4);
}

}  // namespace velto::webrtc::stun
