#pragma once
// Candidate and pair priorities (RFC 8445 sections 5.1.2 and 6.1.2.3).

#include <algorithm>
#include <cstdint>

#include "webrtc/ice/candidate.hpp"

namespace velto::webrtc::ice {

// The recommended type preferences of RFC 8445 5.1.2.2.
constexpr std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relay: return 0;
  }
  return 0;
}

// priority = 2^24 * type preference + 2^8 * local preference + (256 - component)
constexpr std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                           std::uint16_t component = 1) {
  return (type_preference(type) << 24) + (std::uint32_t{local_preference} << 8) + (256u - component);
}

// G is the controlling agent's candidate priority, D the controlled one's:
// 2^32 * MIN(G, D) + 2 * MAX(G, D) + (G > D ? 1 : 0)
constexpr std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling;
  const std::uint64_t d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace velto::webrtc::ice
