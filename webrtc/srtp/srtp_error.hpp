#pragma once
// The error of the SRTP layer: a kind the caller can act on and a text with
// its causes after a colon.

#include <cstdint>

#include "base/error.hpp"

namespace velto::webrtc::srtp {

enum class SrtpErrorKind : std::uint8_t {
  Setup,      // the session could not be made (bad keys, library failure)
  NoRoom,     // the buffer leaves no room for the authentication tag
  BadPacket,  // too short or not an RTP/RTCP packet at all
  Auth,       // the packet failed authentication
  Replay,     // a packet seen before, or too old for the replay window
  Failed,     // any other refusal of the library
};

// "srtp: ..." with the causes after colons.
using SrtpError = base::KindError<SrtpErrorKind>;

}  // namespace velto::webrtc::srtp
