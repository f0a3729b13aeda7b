#pragma once
// The ICE agent of one connection: a full agent (RFC 8445) for one component
// (bundle and rtcp-mux), with trickled candidates (RFC 8838) and consent
// freshness (RFC 7675), on the session's shared socket through the UdpMux.
// Controlling by default, as the offerer; the controlled role exists for
// the other side of a test.
//
// What it does: gathers host candidates on the mux's port for the
// interfaces and addresses its filters let through, and server-reflexive
// ones through the mux when STUN servers are configured; takes remote
// candidates at any time (TCP candidates and ".local" names are skipped
// quietly); learns peer-reflexive candidates from incoming checks; pairs,
// paces and retransmits checks, nominates, answers the remote side's checks
// (also those sent to candidates the agent never gathered: every datagram
// reaches the one socket), sends consent requests on the selected pair and
// reports its state.
//
// States: New until the first check goes out; Checking; Connected once a
// pair is selected; Disconnected after `disconnected_after` without a datagram
// from the remote side, back to Connected when one arrives; Failed after
// `failed_after` more (or when no pair is selected within both periods
// after the remote credentials were set); Closed after close(). Failed and
// Closed are final. Candidates are not reported after close().
//
// Threading: everything runs on the mux's executor (the engine thread),
// where every method must be called. Callbacks are invoked on that executor
// and never from inside a call into the agent, so a callback may call any
// method, close() included; each is invoked in the order of its events.
// None runs once the last reference to the agent is gone (the agent does
// not keep itself alive for them), so drop the agent only after the Closed
// report if that report matters.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "webrtc/config.hpp"
#include "webrtc/ice/candidate.hpp"
#include "webrtc/ice/candidate_init.hpp"
#include "webrtc/ice/reply_limiter.hpp"
#include "webrtc/ice/state.hpp"
#include "webrtc/net/datagram_path.hpp"
#include "webrtc/net/endpoint.hpp"
#include "webrtc/net/interfaces.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::webrtc::ice {

class UdpMux;

// Remote candidates one agent holds at most, from the signalling and from
// checks together; the ones beyond are dropped. A browser sends a handful.
inline constexpr std::size_t kMaxRemoteCandidates = 256;

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// A user fragment of 8 and a password of 24 ice-chars from the cryptographic
// random source (RFC 8839 asks for at least 24 and 128 bits of randomness).
IceCredentials random_ice_credentials();
// ice-chars only, ufrag 4..256 and password 22..256 characters (RFC 8839).
bool valid_ice_credentials(const IceCredentials& credentials);

struct IceAgentConfig {
  IceRole role = IceRole::Controlling;
  // Drawn at random when absent.
  std::optional<IceCredentials> local_credentials;
  // "stun:host", "stun:host:port", "stun:[v6]:port"; other schemes ignored.
  std::vector<std::string> stun_urls;
  InterfaceFilter interface_filter;  // empty: every interface
  IpFilter ip_filter = default_ip_filter;
  std::shared_ptr<net::InterfaceSource> interfaces;  // empty: the system's
  std::shared_ptr<net::Scheduler> scheduler;         // empty: Asio timers on the mux's executor
  IceTimings timings;
  ReplyLimits reply_limits;  // error answers to checks that did not authenticate
  // Copied into every local candidate reported.
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

struct IceCandidateStats {
  std::string id;
  CandidateType type = CandidateType::Host;
  net::Endpoint address;
  std::uint32_t priority = 0;
};

struct IcePairStats {
  std::string local_id;
  std::string remote_id;
  PairState state = PairState::Waiting;
  bool nominated = false;
  bool selected = false;
  std::uint64_t priority = 0;
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct IceStats {
  std::vector<IceCandidateStats> local;
  std::vector<IceCandidateStats> remote;
  std::vector<IcePairStats> pairs;
  // Error answers to unauthenticated checks not sent: over the limit for
  // their source address, or for all sources together.
  std::uint64_t withheld_replies = 0;
};

class IceAgent : public net::DatagramPath {
 public:
  // Registers the agent's user fragment with the mux. Fails when given
  // credentials are invalid or their fragment is already registered there.
  static std::expected<std::shared_ptr<IceAgent>, base::Error> create(std::shared_ptr<UdpMux> mux,
                                                                      IceAgentConfig config);

  virtual const IceCredentials& local_credentials() const = 0;
  virtual IceRole role() const = 0;
  // The remote side's credentials, from its session description. Checks
  // start only once they are known. Fails when they are invalid, or differ
  // from credentials set before.
  virtual std::expected<void, base::Error> set_remote_credentials(const IceCredentials& remote) = 0;

  // Starts gathering (once). Each local candidate is reported through the
  // local-candidate callback, and the end of gathering as an empty value.
  virtual void gather() = 0;
  // A trickled remote candidate. An empty candidate text (the end of the
  // remote side's candidates) and candidates that cannot be used here (TCP,
  // another component, ".local" and other names, another user fragment, a
  // family the socket lacks) succeed without effect. A malformed candidate
  // fails with "invalid ice candidate: ...", a closed agent with "ice agent
  // closed".
  virtual std::expected<void, base::Error> add_remote_candidate(const IceCandidateInit& candidate) = 0;

  virtual IceConnectionState state() const = 0;
  // The selected pair's remote address.
  virtual std::optional<net::Endpoint> selected_remote() const = 0;
  virtual IceStats stats() const = 0;

  // Unregisters from the mux, stops every timer and reports Closed.
  virtual void close() = 0;

  virtual void on_state_change(std::function<void(IceConnectionState)> callback) = 0;
  // A new local candidate, or nothing at the end of gathering.
  virtual void on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> callback) = 0;
};

}  // namespace velto::webrtc::ice
