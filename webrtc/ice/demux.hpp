#pragma once
// The first-byte classifier of RFC 7983 (section 7), which tells apart the
// protocols that share one UDP port:
//   0..3     STUN
//   16..19   ZRTP        (not used here)
//   20..63   DTLS
//   64..79   TURN channel (not used here)
//   128..191 RTP and RTCP (told apart later, by the RTCP packet types)
// Everything else is dropped by the mux.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::webrtc::ice {

enum class DatagramKind : std::uint8_t { Stun, Dtls, RtpRtcp, Other };

constexpr DatagramKind classify_datagram(std::span<const std::byte> datagram) {
  if (datagram.empty()) return DatagramKind::Other;
  const auto b = std::to_integer<std::uint8_t>(datagram[0]);
  if (b <= 3) return DatagramKind::Stun;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) return DatagramKind::RtpRtcp;
  return DatagramKind::Other;
}

}  // namespace velto::webrtc::ice
