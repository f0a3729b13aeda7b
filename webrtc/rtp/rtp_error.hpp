#pragma once

#include <string>

namespace velto::webrtc::rtp {

// Bytes that are no RTP packet, or a frame that cannot be packetized.
struct RtpError {
  std::string message;
};

}  // namespace velto::webrtc::rtp
