#pragma once
// The error of the SRTP layer: a kind the caller can act on and a text with
// its causes after a colon.

#include <cstdint>
#include <string>
#include <utility>

namespace velto::webrtc::srtp {

class SrtpError {
 public:
  enum class Kind : std::uint8_t {
    Setup,      // the session could not be made (bad keys, library failure)
    NoRoom,     // the buffer leaves no room for the authentication tag
    BadPacket,  // too short or not an RTP/RTCP packet at all
    Auth,       // the packet failed authentication
    Replay,     // a packet seen before, or too old for the replay window
    Failed,     // any other refusal of the library
  };

  SrtpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // "srtp: ..." with the cause after a colon.
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace velto::webrtc::srtp
