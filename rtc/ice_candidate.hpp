#pragma once
// One ICE candidate as it travels in an offer or a signaling "ice" message.

#include <cstdint>
#include <optional>
#include <string>

namespace velto::rtc {

struct IceCandidateInit {
  std::string candidate;  // the "candidate:" attribute value
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

}  // namespace velto::rtc
