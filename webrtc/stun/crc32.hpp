#pragma once
// CRC-32 as STUN's FINGERPRINT uses it (RFC 5389 section 15.5: the ISO 3309 /
// ITU-T V.42 polynomial, the same as Ethernet and zlib).

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::webrtc::stun {

std::uint32_t crc32(std::span<const std::byte> data);

}  // namespace velto::webrtc::stun
