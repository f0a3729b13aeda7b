/*
 * Turns what a viewer's peer connection reports (state changes, local candidates, RTCP feedback)
 * into small messages for the run loop, and condenses a statistics report into one line of text.
 * The callbacks from on_peer_state_change and on_local_candidate and the video RTCP task all pass
 * their messages to offer, which never waits. A refused send is counted in the static counter for
 * its kind, one each for state, ICE and RTCP. Local candidates are normalized, kept in the
 * viewer's shared CandidateBuffer and then sent. pair_summary codes candidate types with
 * candidate_type_code and names them with the private helpers below.
 */
#include "rtc/engine/peer_reports.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velto::rtc::engine {

// A log line is written only when add() yields a total. A drop for which it yields none is counted
// silently.
void note_ctl_drop(base::log::DropCounter& counter, std::string_view kind) {
  if (const auto total = counter.add()) {
    base::log::warn(kPeerTarget, "ctl full, dropped {} hint (total={})", kind, *total);
  }
}

// Function-local statics are built once, on first use. Each kind has its own counter, so drops on
// one channel do not blur another's totals.
base::log::DropCounter& state_drops() {
  static base::log::DropCounter counter;
  return counter;
}
base::log::DropCounter& rtcp_drops() {
  static base::log::DropCounter counter;
  return counter;
}
base::log::DropCounter& ice_drops() {
  static base::log::DropCounter counter;
  return counter;
}

// The switch names every enumerator. The trailing return covers any other value, which reads as 0,
// "new".
std::uint8_t state_code(webrtc::PeerConnectionState state) {
  using S = webrtc::PeerConnectionState;
  switch (state) {
    case S::New: return 0;
    case S::Connecting: return 1;
    case S::Connected: return 2;
    case S::Disconnected: return 3;
    case S::Failed: return 4;
    case S::Closed: return 5;
  }
  return 0;
}

// Gives every candidate that is stored or sent a media id and a line index. An empty id becomes
// "0" just as a missing one does.
webrtc::ice::IceCandidateInit normalize_candidate(webrtc::ice::IceCandidateInit candidate) {
  if (!candidate.sdp_mid || candidate.sdp_mid->empty()) candidate.sdp_mid = "0";
  if (!candidate.sdp_mline_index) candidate.sdp_mline_index = 0;
  return candidate;
}

// A REMB gives its bitrate, a receiver report its largest fraction lost, and a PLI a key-frame
// request. For example, a batch [RR, SR, PLI] yields Loss and then KeyFrame, and the SR gives
// nothing.
std::vector<PeerHint> hints_of(const core::PeerId& peer, const std::vector<webrtc::rtcp::RtcpMessage>& batch) {
  std::vector<PeerHint> out;
  for (const auto& message : batch) {
    if (const auto* remb = std::get_if<webrtc::rtcp::Remb>(&message)) {
      out.push_back({peer, PeerHint::Remb{remb->bitrate}});
    } else if (const auto* rr = std::get_if<webrtc::rtcp::ReceiverReport>(&message)) {
      out.push_back({peer, PeerHint::Loss{rr->max_fraction_lost()}});
    } else if (std::holds_alternative<webrtc::rtcp::Pli>(message)) {
      out.push_back({peer, PeerHint::KeyFrame{}});
    }
  }
  return out;
}

std::function<void(webrtc::PeerConnectionState)> on_peer_state_change(core::PeerId peer,
                                                                      base::Sender<PeerStateHint> tx) {
  // mutable because offer takes the sender by non-const reference.
  return [peer = std::move(peer), tx = std::move(tx)](webrtc::PeerConnectionState state) mutable {
    offer(tx, PeerStateHint{peer, state_code(state)}, state_drops(), "state");
  };
}

std::function<void(std::optional<webrtc::ice::IceCandidateInit>)> on_local_candidate(
    core::PeerId peer, base::Sender<LocalCandidate> tx, std::shared_ptr<CandidateBuffer> buffer) {
  return [peer = std::move(peer), tx = std::move(tx),
          buffer = std::move(buffer)](std::optional<webrtc::ice::IceCandidateInit> candidate) mutable {
    // The end of gathering.
    if (!candidate) return;
    auto normal = normalize_candidate(std::move(*candidate));
    // The candidate is stored before it is offered. One dropped by a full channel is still in the
    // buffer, so on_answer resends it.
    buffer->push(normal);
    offer(tx, LocalCandidate{peer, std::move(normal)}, ice_drops(), "ice");
  };
}

boost::asio::awaitable<void> video_rtcp_task(core::PeerId peer, std::shared_ptr<webrtc::RtpSender> sender,
                                             base::Sender<PeerHint> tx) {
  for (;;) {
    // An empty result ends the task once the sender stops. Each hint in a batch is offered on its
    // own, so a full channel drops only the hints that do not fit.
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;
    for (auto& hint : hints_of(peer, *batch)) offer(tx, std::move(hint), rtcp_drops(), "rtcp");
  }
}

// The audio reports are read and thrown away; the loop ends when the sender stops.
boost::asio::awaitable<void> audio_rtcp_drain_task(std::shared_ptr<webrtc::RtpSender> sender) {
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;
  }
}

// Only the codes count and the keys are ignored; 0 and unknown codes are skipped. For example, two
// host codes and one relay code give "h2s0p0r1".
std::string candidate_type_summary(const std::map<std::string, std::uint8_t>& types) {
  std::uint32_t h = 0, s = 0, p = 0, r = 0;
  for (const auto& [id, type] : types) {
    switch (type) {
      case 1: ++h; break;
      case 2: ++s; break;
      case 3: ++p; break;
      case 4: ++r; break;
      default: break;
    }
  }
  return fmt::format("h{}s{}p{}r{}", h, s, p, r);
}

std::uint8_t candidate_type_code(webrtc::ice::CandidateType type) {
  using T = webrtc::ice::CandidateType;
  switch (type) {
    case T::Host: return 1;
    case T::ServerReflexive: return 2;
    case T::PeerReflexive: return 3;
    case T::Relay: return 4;
  }
  return 0;
}

namespace {

// Code 0 and any unknown code print "Unspecified".
std::string_view type_name(std::uint8_t code) {
  switch (code) {
    case 1: return "host";
    case 2: return "srflx";
    case 3: return "prflx";
    case 4: return "relay";
    default: return "Unspecified";
  }
}

std::string_view pair_state_name(webrtc::ice::PairState state) {
  using S = webrtc::ice::PairState;
  switch (state) {
    case S::Waiting: return "Waiting";
    case S::InProgress: return "InProgress";
    case S::Failed: return "Failed";
    case S::Succeeded: return "Succeeded";
  }
  return "Unspecified";
}

// An id that is not in the map is treated as code 0, so it prints "Unspecified".
std::string lookup(const std::map<std::string, std::uint8_t>& types, const std::string& id) {
  auto it = types.find(id);
  return std::string(type_name(it == types.end() ? 0 : it->second));
}

}  // namespace

// One pass over the entries fills both type maps, counts the pairs and picks candidates for the
// chosen pair. A later candidate entry with the same id overwrites an earlier one.
std::string pair_summary(const webrtc::StatsReport& report) {
  // Candidate id -> type code.
  std::map<std::string, std::uint8_t> local, remote;
  std::size_t pairs = 0;
  std::optional<webrtc::CandidatePairStats> nominated, busiest;
  std::uint64_t video_packets = 0, video_bytes = 0;
  for (const auto& entry : report.entries) {
    if (const auto* c = std::get_if<webrtc::LocalCandidateStats>(&entry)) {
      local[c->id] = candidate_type_code(c->type);
    } else if (const auto* c = std::get_if<webrtc::RemoteCandidateStats>(&entry)) {
      remote[c->id] = candidate_type_code(c->type);
    } else if (const auto* pair = std::get_if<webrtc::CandidatePairStats>(&entry)) {
      ++pairs;
      // If several pairs are nominated, the last one in the report wins. Among equally busy pairs
      // the first is kept, because the comparison is strict.
      if (pair->nominated) nominated = *pair;
      if (!busiest || pair->packets_sent > busiest->packets_sent) busiest = *pair;
    } else if (const auto* rtp = std::get_if<webrtc::OutboundRtpStats>(&entry)) {
      // Only video outbound entries are read, and the last one's totals replace earlier ones
      // instead of being added to them.
      if (rtp->kind == "video") {
        video_packets = rtp->packets_sent;
        video_bytes = rtp->bytes_sent;
      }
    }
  }
  std::string pair_part = "pair=none";
  // The nominated pair is preferred and the busiest is the fallback. With no pairs, pair_part
  // stays "pair=none".
  if (const auto& chosen = nominated ? nominated : busiest) {
    std::string label(pair_state_name(chosen->state));
    if (chosen->nominated) label += "+nom";
    // ASCII lowercasing, so a nominated "Succeeded" pair becomes "succeeded+nom".
    std::ranges::transform(label, label.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    pair_part = fmt::format("{} {}/{} ice_pkts={} ice_b={}", label, lookup(local, chosen->local_candidate_id),
                            lookup(remote, chosen->remote_candidate_id), chosen->packets_sent, chosen->bytes_sent);
  }
  return fmt::format("local={} remote={} {} pairs={} video={}p/{}b", candidate_type_summary(local),
                     candidate_type_summary(remote), pair_part, pairs, video_packets, video_bytes);
}

}  // namespace velto::rtc::engine
