#pragma once
// What a viewer's peer connection reports to the engine's run loop, each
// report tagged with the viewer. Callbacks of the stack send these without
// waiting on bounded channels; a full channel drops the report.

#include <cstdint>
#include <variant>

#include "core/id.hpp"
#include "webrtc/ice/candidate_init.hpp"

namespace velto::rtc {

inline constexpr std::size_t kPeerReportCapacity = 128;

// A new local ICE candidate for the viewer, already normalised (media id "0"
// and line index 0 when the stack gave none).
struct LocalCandidate {
  core::PeerId peer_id;
  webrtc::ice::IceCandidateInit candidate;
};

// The viewer's connection state: 0 new (also unspecified), 1 connecting,
// 2 connected, 3 disconnected, 4 failed, 5 closed.
struct PeerStateHint {
  core::PeerId peer_id;
  std::uint8_t state = 0;
};

// What one RTCP message of the viewer asks of the sender.
struct PeerHint {
  struct Remb {
    std::uint64_t bitrate = 0;  // bits per second
  };
  // The largest fraction lost of a receiver report's blocks, in 1/256 units.
  struct Loss {
    std::uint8_t fraction = 0;
  };
  // A PLI or a FIR.
  struct KeyFrame {};

  core::PeerId peer_id;
  std::variant<Remb, Loss, KeyFrame> hint;
};

}  // namespace velto::rtc
