#pragma once
// One ICE candidate in the form it travels in signaling: the candidate
// attribute text ("candidate:..."), the media section it belongs to and the
// ICE user fragment it was gathered for.

#include <cstdint>
#include <optional>
#include <string>

namespace velto::webrtc::ice {

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

}  // namespace velto::webrtc::ice
