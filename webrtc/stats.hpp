#pragma once
// The statistics report of one connection: a snapshot of its candidates,
// candidate pairs, outbound RTP streams and its transport, in that order.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/ice/candidate.hpp"
#include "webrtc/ice/state.hpp"

namespace velto::webrtc {

struct CandidateStats {
  std::string id;
  ice::CandidateType type = ice::CandidateType::Host;
  std::string address;  // IP address without brackets
  std::uint16_t port = 0;
  std::uint32_t priority = 0;
};
struct LocalCandidateStats : CandidateStats {};
struct RemoteCandidateStats : CandidateStats {};

struct CandidatePairStats {
  std::string id;  // "CP" local id "_" remote id
  std::string local_candidate_id;
  std::string remote_candidate_id;
  ice::PairState state = ice::PairState::Waiting;
  bool nominated = false;
  bool selected = false;  // the pair media goes over
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct OutboundRtpStats {
  std::string id;    // "OT" and the SSRC
  std::string kind;  // "video" or "audio"
  std::string mid;
  std::uint32_t ssrc = 0;
  std::uint64_t packets_sent = 0;  // first sends, whether the network kept them or not
  std::uint64_t bytes_sent = 0;    // their payload bytes
  std::uint64_t retransmitted_packets_sent = 0;
  std::uint64_t retransmitted_bytes_sent = 0;
  std::uint32_t nack_count = 0;  // NACK messages received
  std::uint32_t pli_count = 0;
  std::uint32_t fir_count = 0;
  // Frames not sent at all because the socket's queue could not take them whole.
  std::uint64_t frames_dropped = 0;
};

// What the connection's transport turned away: traffic that anyone able to
// send from the viewer's address can forge.
struct TransportStats {
  std::string id;  // "T01"
  // DTLS records dropped because they could not be genuine or did not
  // authenticate (the connection goes on).
  std::uint64_t dtls_dropped_records = 0;
  // Error answers to unauthenticated ICE checks not sent (over the limit).
  std::uint64_t ice_withheld_replies = 0;
  // RTCP datagrams dropped whole: before the SRTP keys, not authentic, or
  // authentic but not readable as RTCP (the connection goes on).
  std::uint64_t rtcp_dropped_packets = 0;
};

using StatsEntry =
    std::variant<LocalCandidateStats, RemoteCandidateStats, CandidatePairStats, OutboundRtpStats, TransportStats>;

struct StatsReport {
  std::vector<StatsEntry> entries;

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : entries) {
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
};

}  // namespace velto::webrtc
