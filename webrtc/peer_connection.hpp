#pragma once
// One send-only peer connection to one viewer: the offerer's side of a
// bundled session (one ICE component, rtcp-mux) over the session's shared
// UDP mux. Layers, each its own class:
//   IceAgent (DatagramPath) → DtlsTransport → SrtpSession → RtpSenders
// Made by Api::new_peer_connection(); tracks are added, the offer is made
// and set, the viewer's answer and candidates are applied, and media goes
// out through the tracks (webrtc/track.hpp) once the state is Connected.
//
// Threading: every method is called on the mux's executor (the engine
// thread), where all callbacks run too. No locks.
//
// Callbacks: never invoked from inside a call into the connection (they are
// posted), so a callback may call any method, close() included. Each kind
// is delivered in the order of its events. None is invoked once the last
// reference to the connection is gone. After close() only the Closed
// reports still arrive.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "webrtc/ice/candidate_init.hpp"
#include "webrtc/ice/state.hpp"
#include "webrtc/rtp_sender.hpp"
#include "webrtc/stats.hpp"
#include "webrtc/track.hpp"

namespace velto::webrtc {

// The connection's state: ICE and DTLS taken together.
//   New           nothing has happened yet
//   Connecting    ICE checks or the DTLS handshake are under way
//   Connected     ICE has a selected pair and DTLS is up: media flows
//   Disconnected  ICE heard nothing from the viewer for a while (may recover)
//   Failed        ICE gave up, or DTLS failed (a certificate that is not the
//                 answer's fingerprint, a broken handshake); final
//   Closed        close() was called; final
enum class PeerConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
std::string_view to_string(PeerConnectionState state);

// Stable: no offer outstanding. HaveLocalOffer: an offer is set and its
// answer awaited.
enum class SignalingState : std::uint8_t { Stable, HaveLocalOffer, Closed };
std::string_view to_string(SignalingState state);

enum class SdpType : std::uint8_t { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// A STUN server for the connection's ICE agent. The user name and the
// credential are for TURN, which this stack does not speak; they are kept
// only as given.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct PeerConnectionConfig {
  PeerConnectionConfig() {}  // not an aggregate: see the coroutine rules of the project
  // Only the "stun:" URLs are used (server-reflexive candidates).
  std::vector<IceServer> ice_servers;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds a media section that sends `track` (video first, then audio, in
  // the order of the calls). The track may be on other connections too. A
  // random SSRC is drawn here and kept for the connection's life. Fails when
  // the connection is closed, the track is already on it, or no codec of the
  // track's MIME type is registered.
  virtual std::expected<std::shared_ptr<RtpSender>, base::Error> add_track(std::shared_ptr<TrackLocal> track) = 0;
  virtual std::vector<std::shared_ptr<RtpSender>> senders() const = 0;

  // An offer of every section, with this connection's ICE credentials and
  // DTLS fingerprint (the same in every offer: no ICE restart) and the local
  // candidates gathered so far. A later offer raises the session version.
  virtual std::expected<SessionDescription, base::Error> create_offer() = 0;
  // Takes the offer create_offer() made, unchanged; the first one starts
  // candidate gathering.
  virtual std::expected<void, base::Error> set_local_description(const SessionDescription& description) = 0;
  // The offer set last, with every local candidate gathered by now.
  virtual std::optional<SessionDescription> local_description() const = 0;
  // The viewer's answer to the offer set last: its ICE credentials,
  // certificate fingerprint, DTLS role (a=setup), bundle, the payload type of
  // each section's codec and the header extension ids. The answer to a
  // later offer is applied the same way; it must keep the credentials,
  // fingerprint and role. Errors carry the reason ("sdp: ..."); a failed
  // answer leaves the connection as it was.
  virtual std::expected<void, base::Error> set_remote_description(const SessionDescription& description) = 0;
  virtual std::optional<SessionDescription> remote_description() const = 0;
  // A trickled candidate of the viewer, at any time (also before the
  // answer). An empty candidate text marks the end of its candidates.
  virtual std::expected<void, base::Error> add_ice_candidate(const ice::IceCandidateInit& candidate) = 0;

  virtual PeerConnectionState connection_state() const = 0;
  virtual ice::IceConnectionState ice_connection_state() const = 0;
  virtual SignalingState signaling_state() const = 0;

  // Local and remote candidates, candidate pairs with their counters and one
  // outbound RTP entry per sender, as they are now.
  virtual StatsReport get_stats() const = 0;

  // Sends close_notify when DTLS is up, stops ICE (its user fragment leaves
  // the mux) and every timer; afterwards every read_rtcp() and every write
  // of a track that has no other open connection fails. Idempotent.
  virtual boost::asio::awaitable<void> close() = 0;

  virtual void on_connection_state_change(std::function<void(PeerConnectionState)> callback) = 0;
  virtual void on_ice_connection_state_change(std::function<void(ice::IceConnectionState)> callback) = 0;
  // A local candidate (with the mid and line index of the section the
  // bundle is tagged on, and the local user fragment) to send to the
  // viewer; nothing at the end of gathering. Until an answer has been
  // applied each candidate comes once for every section, with its mid.
  virtual void on_ice_candidate(std::function<void(std::optional<ice::IceCandidateInit>)> callback) = 0;
};

}  // namespace velto::webrtc
