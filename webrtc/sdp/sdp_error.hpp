#pragma once

#include <string>

namespace velto::webrtc::sdp {

// A description that cannot be written or read. `message` starts with "sdp: ".
struct SdpError {
  std::string message;
};

}  // namespace velto::webrtc::sdp
