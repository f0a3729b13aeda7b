/*
 * Encodes the two NAT-PMP requests and decodes responses, using big-endian read and write helpers
 * over byte spans. parse_response checks the version and opcode and reads the common header, then
 * reads the body fields that its opcode carries.
 */
#include "rtc/net/natpmp/wire.hpp"

#include <fmt/format.h>

namespace velto::rtc::net::natpmp {

namespace {

std::uint16_t read16(std::span<const std::byte> b, std::size_t at) {
  // The first byte is the most significant: 0x13 0xE7 reads as 0x13E7, which is 5095.
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

std::uint32_t read32(std::span<const std::byte> b, std::size_t at) {
  return (static_cast<std::uint32_t>(read16(b, at)) << 16) | read16(b, at + 2);
}

void write16(std::span<std::byte> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::byte>(v >> 8);
  b[at + 1] = static_cast<std::byte>(v & 0xFF);
}

void write32(std::span<std::byte> b, std::size_t at, std::uint32_t v) {
  write16(b, at, static_cast<std::uint16_t>(v >> 16));
  write16(b, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace

std::array<std::byte, 2> public_address_request() { return {std::byte{0}, std::byte{kOpPublicAddress}}; }

std::array<std::byte, 12> map_udp_request(std::uint16_t internal_port, std::uint16_t external_port,
                                          std::uint32_t lifetime_seconds) {
  // The array starts zeroed, so the version byte and the reserved bytes at offsets 2 and 3 stay 0.
  std::array<std::byte, 12> out{};
  out[1] = std::byte{kOpMapUdp};
  write16(out, 4, internal_port);
  write16(out, 6, external_port);
  write32(out, 8, lifetime_seconds);
  return out;
}

std::expected<Response, base::Error> parse_response(std::span<const std::byte> d) {
  if (d.size() < 8) return std::unexpected(base::Error(fmt::format("short response ({} bytes)", d.size())));
  if (d[0] != std::byte{0})
    return std::unexpected(base::Error(fmt::format("version {}", std::to_integer<unsigned>(d[0]))));
  Response r;
  r.opcode = std::to_integer<std::uint8_t>(d[1]);
  // Opcodes below 128 lack the response bit and are refused as requests.
  if (r.opcode < kResponseBit) return std::unexpected(base::Error(fmt::format("opcode {} is a request", r.opcode)));
  r.result_code = read16(d, 2);
  r.epoch = read32(d, 4);
  const bool ok = r.result_code == 0;
  if (r.opcode == kResponseBit + kOpPublicAddress) {
    // Only a success must carry the body; a short error response parses with its body fields left
    // at their defaults.
    if (d.size() >= 12) {
      r.public_address = Ipv4(read32(d, 8));
    } else if (ok) {
      return std::unexpected(base::Error(fmt::format("short public address response ({} bytes)", d.size())));
    }
  } else if (r.opcode == kResponseBit + 1 || r.opcode == kResponseBit + 2) {
    if (d.size() >= 16) {
      r.internal_port = read16(d, 8);
      r.mapped_port = read16(d, 10);
      r.lifetime = read32(d, 12);
    } else if (ok) {
      return std::unexpected(base::Error(fmt::format("short mapping response ({} bytes)", d.size())));
    }
  }
  return r;
}

}  // namespace velto::rtc::net::natpmp
