#pragma once
// What each viewer's peer connection reports to the run loop: connection
// states, local ICE candidates and the RTCP feedback of its receiver, each
// turned into a small message offered without waiting on one of the loop's
// bounded channels. A full or closed channel drops the message; drops are
// counted per kind for the whole process and logged on the 1st and every
// 128th.
//
// Threading: the stack's callbacks and the RTCP tasks run on the engine
// thread, like the run loop; only the drop counters are shared further.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "core/id.hpp"
#include "rtc/peer_hints.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/rtcp/compound.hpp"
#include "webrtc/rtp_sender.hpp"
#include "webrtc/stats.hpp"

namespace velto::rtc::engine {

inline constexpr std::string_view kPeerTarget = "velto_rtc::peer";

// Counts one dropped message of `kind` ("state", "rtcp", "ice") and logs the
// 1st, 129th, 257th … drop at Warn level.
void note_ctl_drop(base::log::DropCounter& counter, std::string_view kind);

// The process-wide drop counters, one per kind.
base::log::DropCounter& state_drops();
base::log::DropCounter& rtcp_drops();
base::log::DropCounter& ice_drops();

// Offers one message without waiting; drops and counts it when the channel
// is full or closed.
template <typename T>
void offer(base::Sender<T>& tx, T message, base::log::DropCounter& counter, std::string_view kind) {
  if (!tx.try_send(std::move(message))) note_ctl_drop(counter, kind);
}

// 0 new, 1 connecting, 2 connected, 3 disconnected, 4 failed, 5 closed.
std::uint8_t state_code(webrtc::PeerConnectionState state);

// Media id "0" when absent or empty, line index 0 when absent.
webrtc::ice::IceCandidateInit normalize_candidate(webrtc::ice::IceCandidateInit candidate);

// Every local candidate offered to one viewer, in the order added. Shared by
// the viewer's entry and its candidate callback, both on the engine thread.
class CandidateBuffer {
 public:
  void push(const webrtc::ice::IceCandidateInit& candidate) { entries_.push_back(normalize_candidate(candidate)); }
  std::vector<webrtc::ice::IceCandidateInit> copy() const { return entries_; }

 private:
  std::vector<webrtc::ice::IceCandidateInit> entries_;
};

// The hints one batch of a viewer's video RTCP gives, in packet order: REMB,
// the receiver report's largest fraction lost (0 without blocks), PLI.
// Everything else (a FIR alone included) gives none.
std::vector<PeerHint> hints_of(const core::PeerId& peer, const std::vector<webrtc::rtcp::RtcpMessage>& batch);

// The stack's callbacks for one viewer.
std::function<void(webrtc::PeerConnectionState)> on_peer_state_change(core::PeerId peer,
                                                                      base::Sender<PeerStateHint> tx);
std::function<void(std::optional<webrtc::ice::IceCandidateInit>)> on_local_candidate(
    core::PeerId peer, base::Sender<LocalCandidate> tx, std::shared_ptr<CandidateBuffer> buffer);

// Reads the viewer's video RTCP until the sender stops and offers its hints.
boost::asio::awaitable<void> video_rtcp_task(core::PeerId peer, std::shared_ptr<webrtc::RtpSender> sender,
                                             base::Sender<PeerHint> tx);
// Reads and discards the viewer's audio RTCP until the sender stops.
boost::asio::awaitable<void> audio_rtcp_drain_task(std::shared_ptr<webrtc::RtpSender> sender);

// Candidate type codes by key (a viewer's selected pair, or a candidate id:
// 0 none, 1 host, 2 srflx, 3 prflx, 4 relay) counted as "h{}s{}p{}r{}"; 0
// is not counted.
std::string candidate_type_summary(const std::map<std::string, std::uint8_t>& types);

// 1 host, 2 srflx, 3 prflx, 4 relay.
std::uint8_t candidate_type_code(webrtc::ice::CandidateType type);

// "local={} remote={} {pair} pairs={} video={}p/{}b" of one statistics
// report; the pair is the nominated one, else the busiest.
std::string pair_summary(const webrtc::StatsReport& report);

}  // namespace velto::rtc::engine
