#pragma once
// The engine behind IceAgent. Internal to the stack: include agent.hpp.
//
// One timer drives everything that depends on time (pacing, retransmission,
// nomination, consent, silence); tick() does what is due and re-arms it for
// the next deadline. Events (a datagram, a candidate, credentials) are
// handled at once and poke the timer.
//
// Local candidates share one socket bound to the wildcard address, so the
// kernel picks the source address of every datagram. Pairs therefore differ
// only by remote candidate: each remote candidate is paired once, with the
// first local host candidate of its address family (or, without one, the
// socket itself as an unsignalled base).

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/reply_limiter.hpp"
#include "webrtc/ice/udp_mux.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::webrtc::ice {

class AgentImpl final : public IceAgent, public MuxEndpoint, public std::enable_shared_from_this<AgentImpl> {
 public:
  AgentImpl(std::shared_ptr<UdpMux> mux, IceAgentConfig config, IceCredentials local);
  ~AgentImpl() override;
  void start();

  // IceAgent
  const IceCredentials& local_credentials() const override { return local_; }
  IceRole role() const override { return role_; }
  std::expected<void, base::Error> set_remote_credentials(const IceCredentials& remote) override;
  void gather() override;
  std::expected<void, base::Error> add_remote_candidate(const IceCandidateInit& candidate) override;
  IceConnectionState state() const override { return state_; }
  std::optional<net::Endpoint> selected_remote() const override;
  IceStats stats() const override;
  void close() override;
  void on_state_change(std::function<void(IceConnectionState)> callback) override { on_state_ = std::move(callback); }
  void on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> callback) override {
    on_candidate_ = std::move(callback);
  }

  // DatagramPath
  void set_receiver(std::weak_ptr<net::DatagramReceiver> receiver) override { receiver_ = std::move(receiver); }
  bool send(std::span<const std::byte> datagram) override;
  bool writable() const override;

  // MuxEndpoint
  void on_stun(const stun::Message& message, const net::Endpoint& source) override;
  void on_datagram(DatagramKind kind, std::span<const std::byte> datagram, const net::Endpoint& source) override;

 private:
  struct Local {
    std::string id;
    Candidate candidate;
    net::Endpoint address;
    std::uint16_t local_preference = 0;
    bool signalled = true;  // false for the socket's own base
  };
  struct Remote {
    std::string id;
    CandidateType type = CandidateType::Host;
    std::uint32_t priority = 0;
    net::Endpoint address;
  };
  struct Pair {
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool valid = false;
    bool nominated = false;
    bool nominate_on_success = false;  // controlled: USE-CANDIDATE came before the pair was valid
    std::uint32_t packets_sent = 0;
    std::uint32_t packets_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
  };
  enum class TxKind : std::uint8_t { Check, Consent, Gather };
  struct Transaction {
    TxKind kind = TxKind::Check;
    stun::TransactionId id{};
    std::vector<std::byte> bytes;
    net::Endpoint destination;
    net::TimePoint next_send{};
    std::chrono::milliseconds rto{};
    int sent = 0;
    std::size_t pair = 0;  // Check, Consent
    bool use_candidate = false;
  };

  // Time.
  void tick();
  void poke();
  void arm_timer(net::TimePoint now);
  void run_transactions(net::TimePoint now);
  void check_liveness(net::TimePoint now);
  std::chrono::milliseconds consent_interval();

  // Checks (agent_checks.cpp).
  bool start_next_check(net::TimePoint now);
  void send_check(std::size_t pair, net::TimePoint now, TxKind kind, bool use_candidate);
  void maybe_nominate(net::TimePoint now);
  std::optional<net::TimePoint> nomination_deadline(net::TimePoint now) const;
  void on_request(const stun::Message& message, const net::Endpoint& source);
  void on_response(const stun::Message& message, const net::Endpoint& source);
  void on_check_timeout(const Transaction& tx);
  void respond_error(const stun::Message& request, const net::Endpoint& source, std::uint16_t code,
                     std::string_view reason, bool authenticated);
  void select(std::size_t pair, net::TimePoint now);
  void switch_role(IceRole role);
  void note_received(net::TimePoint now);
  std::optional<std::size_t> pair_for_remote(const net::Endpoint& remote) const;
  std::optional<std::size_t> best_valid_pair() const;

  // Candidates and pairs.
  std::size_t local_for(bool v6);
  // The remote's index; none once the agent holds kMaxRemoteCandidates.
  std::optional<std::size_t> add_remote(CandidateType type, std::uint32_t priority, const net::Endpoint& address);
  void form_pairs();
  std::uint64_t compute_priority(const Pair& pair) const;
  std::optional<std::size_t> find_remote(const net::Endpoint& address) const;

  // Gathering (agent_gather.cpp).
  void add_host_candidates();
  void start_server_reflexive();
  void on_gather_response(const Transaction& tx, const stun::Message& message);
  void gather_step_done();
  void add_server_reflexive(const net::Endpoint& mapped);
  void report_candidate(const Local& local);

  void set_state(IceConnectionState state);
  void fail(std::string_view why);
  void remove_transaction(std::size_t index);
  Transaction* find_transaction(const stun::TransactionId& id);

  std::shared_ptr<UdpMux> mux_;
  IceAgentConfig config_;
  IceCredentials local_;
  std::optional<IceCredentials> remote_;
  // MESSAGE-INTEGRITY keys of the two passwords, keyed once.
  stun::IntegrityKey local_key_;
  std::optional<stun::IntegrityKey> remote_key_;
  IceRole role_;
  std::uint64_t tie_breaker_;
  std::shared_ptr<net::Scheduler> scheduler_;
  std::unique_ptr<net::Timer> timer_;
  IceConnectionState state_ = IceConnectionState::New;

  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  // Whether a remote past the bound was dropped (logged once).
  bool remotes_full_ = false;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::optional<std::size_t> selected_;
  bool nominating_ = false;
  std::optional<net::TimePoint> first_valid_at_;
  std::optional<net::TimePoint> next_check_;
  std::optional<net::TimePoint> checking_since_;
  net::TimePoint last_received_{};
  std::optional<net::TimePoint> next_consent_;

  bool gathering_started_ = false;
  bool gathering_done_ = false;
  int gather_pending_ = 0;

  // Datagrams from peers that fail authentication: logged on the 1st and
  // every 128th.
  base::log::DropCounter integrity_failures_;
  // Error answers to unauthenticated checks, limited per source address.
  ReplyLimiter reply_limiter_;
  base::log::DropCounter limited_replies_;

  std::weak_ptr<net::DatagramReceiver> receiver_;
  std::function<void(IceConnectionState)> on_state_;
  std::function<void(std::optional<IceCandidateInit>)> on_candidate_;
};

}  // namespace velto::webrtc::ice
