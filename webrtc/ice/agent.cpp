/*
 * Creates and runs the ICE agent. create() picks or checks the local credentials, registers the
 * fragment with the mux and starts one timer, and that timer's tick() drives every time-based
 * step. A tick retransmits or expires STUN transactions, starts the next paced check once remote
 * credentials are known, lets the controlling side nominate, sends consent requests on the
 * selected pair, checks liveness and rearms the timer for the earliest pending deadline. Remote
 * candidates, signalled or learnt, live in remotes_, and each is paired with one local candidate
 * of its family in pairs_; the checks code works on these same indices. Failed and Closed stop all
 * further work.
 */
#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "webrtc/ice/agent_impl.hpp"
#include "webrtc/ice/priority.hpp"

namespace velto::webrtc::ice {

namespace {

constexpr std::string_view kTarget = "velto_webrtc::ice";
// The ice-char set: letters, digits, '+' and '/'. Credentials are drawn from it and validated
// against it.
constexpr std::string_view kIceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Also true for an empty string; the length bounds in valid_ice_credentials rule that case out.
bool ice_chars(std::string_view s) { return s.find_first_not_of(kIceChars) == std::string_view::npos; }

}  // namespace

IceCredentials random_ice_credentials() { return {base::random_text(kIceChars, 8), base::random_text(kIceChars, 24)}; }

bool valid_ice_credentials(const IceCredentials& c) {
  // For example, ufrag "abcd" with a 22-character password passes, while a 3-character ufrag or a
  // password holding '-' fails.
  return c.ufrag.size() >= 4 && c.ufrag.size() <= 256 && c.pwd.size() >= 22 && c.pwd.size() <= 256 &&
         ice_chars(c.ufrag) && ice_chars(c.pwd);
}

std::expected<std::shared_ptr<IceAgent>, base::Error> IceAgent::create(std::shared_ptr<UdpMux> mux,
                                                                       IceAgentConfig config) {
  if (!mux) return std::unexpected(base::Error("ice agent: no udp mux"));
  const bool given = config.local_credentials.has_value();
  auto local = given ? *config.local_credentials : random_ice_credentials();
  // Given credentials are checked the same way as drawn ones.
  if (!valid_ice_credentials(local)) return std::unexpected(base::Error("ice agent: invalid local credentials"));
  // Random fragments collide only by bad luck; a given one is the caller's.
  for (int attempt = 0; !given && attempt < 8 && mux->is_registered(local.ufrag); ++attempt) {
    // This redraws up to 8 times while the fragment is taken. If every draw collides,
    // register_endpoint below reports the error with "ice agent: " in front.
    local = random_ice_credentials();
  }
  auto agent = std::make_shared<AgentImpl>(mux, std::move(config), local);
  if (auto registered = mux->register_endpoint(local.ufrag, agent); !registered) {
    return std::unexpected(registered.error().context("ice agent"));
  }
  // start() runs only after make_shared and registration, because weak_from_this() is empty inside
  // the constructor.
  agent->start();
  return agent;
}

AgentImpl::AgentImpl(std::shared_ptr<UdpMux> mux, IceAgentConfig config, IceCredentials local)
    : mux_(std::move(mux)),
      config_(std::move(config)),
      local_(std::move(local)),
      local_key_(stun::short_term_key(local_.pwd)),
      role_(config_.role),
      tie_breaker_(base::random_u64()),
      scheduler_(config_.scheduler ? config_.scheduler : net::asio_scheduler(mux_->executor())) {
  reply_limiter_ = ReplyLimiter(config_.reply_limits);
  // An absent interface source falls back to the system's interfaces.
  if (!config_.interfaces) config_.interfaces = net::system_interfaces();
}

AgentImpl::~AgentImpl() {
  // After close() the mux entries are already gone. In any other state, including Failed, which
  // keeps the fragment registered, they are removed here so the mux keeps nothing for a dead
  // agent.
  if (state_ != IceConnectionState::Closed) {
    for (const auto& tx : transactions_) mux_->remove_transaction(tx.id);
    mux_->unregister_endpoint(local_.ufrag);
  }
}

void AgentImpl::start() {
  // The callback holds only a weak pointer, so the timer never keeps the agent alive, and nothing
  // ticks once the last reference is dropped.
  timer_ = scheduler_->make_timer([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

std::expected<void, base::Error> AgentImpl::set_remote_credentials(const IceCredentials& remote) {
  if (!valid_ice_credentials(remote)) return std::unexpected(base::Error("invalid remote ice credentials"));
  if (remote_) {
    // Setting the same credentials again succeeds without effect; different ones are refused.
    if (*remote_ == remote) return {};
    return std::unexpected(base::Error("remote ice credentials already set"));
  }
  remote_ = remote;
  // remote_key_ signs outgoing checks and verifies their answers, so it must be set before any
  // check is sent.
  remote_key_.emplace(stun::short_term_key(remote_->pwd));
  // The clock for giving up starts here: a remote side that never gets a
  // check through, or never sends a candidate, fails the connection too.
  checking_since_ = scheduler_->now();
  // Arms the timer for now, so the first check goes out on the next tick.
  poke();
  return {};
}

void AgentImpl::close() {
  // close() can be called more than once; later calls do nothing.
  if (state_ == IceConnectionState::Closed) return;
  if (timer_) timer_->cancel();
  for (const auto& tx : transactions_) mux_->remove_transaction(tx.id);
  transactions_.clear();
  mux_->unregister_endpoint(local_.ufrag);
  set_state(IceConnectionState::Closed);
}

void AgentImpl::set_state(IceConnectionState state) {
  // Repeating the current state sends no report.
  if (state_ == state) return;
  base::log::info(kTarget, "ice {} {} -> {}", local_.ufrag, to_string(state_), to_string(state));
  state_ = state;
  // The report is posted rather than called, so no callback runs inside a call into the agent. The
  // weak pointer drops the report if the agent is already gone.
  boost::asio::post(mux_->executor(), [weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (self && self->on_state_) self->on_state_(state);
  });
}

// Unlike close(), this leaves the fragment registered with the mux; the destructor unregisters it.
void AgentImpl::fail(std::string_view why) {
  base::log::info(kTarget, "ice {} failed: {}", local_.ufrag, why);
  if (timer_) timer_->cancel();
  for (const auto& tx : transactions_) mux_->remove_transaction(tx.id);
  transactions_.clear();
  set_state(IceConnectionState::Failed);
}

bool AgentImpl::writable() const {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return false;
  // Before a pair is selected, the best valid pair already carries traffic.
  return selected_.has_value() || best_valid_pair().has_value();
}

bool AgentImpl::send(std::span<const std::byte> datagram) {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return false;
  // Picks the pair the same way writable() does. The counters grow only when the mux accepts the
  // datagram.
  const auto pair = selected_ ? selected_ : best_valid_pair();
  if (!pair) return false;
  auto& p = pairs_[*pair];
  if (!mux_->send(datagram, remotes_[p.remote].address)) return false;
  ++p.packets_sent;
  p.bytes_sent += datagram.size();
  return true;
}

std::optional<net::Endpoint> AgentImpl::selected_remote() const {
  if (!selected_) return std::nullopt;
  return remotes_[pairs_[*selected_].remote].address;
}

IceStats AgentImpl::stats() const {
  IceStats out;
  for (const auto& l : locals_) out.local.push_back({l.id, l.candidate.type, l.address, l.candidate.priority});
  for (const auto& r : remotes_) out.remote.push_back({r.id, r.type, r.address, r.priority});
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    // selected_ == i compares an optional with an index, and is false while no pair is selected.
    out.pairs.push_back({locals_[p.local].id, remotes_[p.remote].id, p.state, p.nominated, selected_ == i, p.priority,
                         p.packets_sent, p.packets_received, p.bytes_sent, p.bytes_received});
  }
  out.withheld_replies = limited_replies_.total();
  return out;
}

void AgentImpl::on_stun(const stun::Message& message, const net::Endpoint& source) {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return;
  switch (message.type().cls) {
    // IPv4-mapped sources are unmapped so they compare equal to the IPv4 addresses stored in
    // remotes_.
    case stun::Class::Request: on_request(message, net::unmap_v4(source)); break;
    case stun::Class::Success:
    case stun::Class::Error: on_response(message, net::unmap_v4(source)); break;
    case stun::Class::Indication:
      // A keep-alive from a learnt address (RFC 8445 11): only a sign of life.
      note_received(scheduler_->now());
      break;
  }
}

void AgentImpl::on_datagram(DatagramKind kind, std::span<const std::byte> datagram, const net::Endpoint& source) {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return;
  // Per-pair counters need a known remote address. Any datagram, paired or not, still counts as a
  // sign of life below.
  if (auto pair = pair_for_remote(net::unmap_v4(source))) {
    ++pairs_[*pair].packets_received;
    pairs_[*pair].bytes_received += datagram.size();
  }
  note_received(scheduler_->now());
  auto receiver = receiver_.lock();
  // Without a receiver the datagram is dropped; kinds other than DTLS and RTP/RTCP are never
  // forwarded.
  if (!receiver) return;
  if (kind == DatagramKind::Dtls) {
    receiver->on_dtls(datagram);
  } else if (kind == DatagramKind::RtpRtcp) {
    receiver->on_rtp_rtcp(datagram);
  }
}

// --- time ---

void AgentImpl::poke() {
  if (timer_ && state_ != IceConnectionState::Failed && state_ != IceConnectionState::Closed) {
    timer_->arm(scheduler_->now());
  }
}

void AgentImpl::tick() {
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return;
  const auto now = scheduler_->now();
  run_transactions(now);
  if (remote_) {
    if (!next_check_ || now >= *next_check_) {
      // The first check goes out at once, then at most one per pacing interval. If nothing was
      // sent, next_check_ stays put and the next tick tries again. With 50 ms pacing, checks leave
      // at t=0, t=50, t=100.
      if (start_next_check(now)) next_check_ = now + config_.timings.pacing;
    }
    if (role_ == IceRole::Controlling) maybe_nominate(now);
    if (selected_ && next_consent_ && now >= *next_consent_) {
      send_check(*selected_, now, TxKind::Consent, false);
      next_consent_ = now + consent_interval();
    }
  }
  check_liveness(now);
  // check_liveness may have failed the agent and cancelled the timer, so rearming it here is
  // skipped.
  if (state_ == IceConnectionState::Failed || state_ == IceConnectionState::Closed) return;
  arm_timer(now);
}

std::chrono::milliseconds AgentImpl::consent_interval() {
  // RFC 7675 5.1: randomised between 0.8 and 1.2 times the base interval.
  const auto base = config_.timings.consent_interval.count();
  // For a base of 5000 ms, spread is 2000, and the result is 4000 ms plus random_below(2000). The
  // floor of 1 keeps the argument nonzero when base*2/5 rounds to 0, as it does for a base of 2
  // ms.
  const auto spread = std::max<std::int64_t>(1, base * 2 / 5);
  return std::chrono::milliseconds(base * 4 / 5 + base::random_below(static_cast<std::uint32_t>(spread)));
}

void AgentImpl::arm_timer(net::TimePoint now) {
  std::optional<net::TimePoint> next;
  auto consider = [&next](std::optional<net::TimePoint> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& tx : transactions_) consider(tx.next_send);
  if (remote_) {
    const bool check_work =
        !triggered_.empty() || (!selected_ && std::any_of(pairs_.begin(), pairs_.end(),
                                                          [](const Pair& p) { return p.state == PairState::Waiting; }));
    if (check_work) consider(next_check_ ? std::max(*next_check_, now) : now);
    if (role_ == IceRole::Controlling) consider(nomination_deadline(now));
    if (selected_) consider(next_consent_);
  }
  const auto& t = config_.timings;
  switch (state_) {
    // These deadlines mirror the thresholds in check_liveness, so the timer fires just as a state
    // change falls due.
    case IceConnectionState::Connected: consider(last_received_ + t.disconnected_after); break;
    case IceConnectionState::Disconnected: consider(last_received_ + t.disconnected_after + t.failed_after); break;
    case IceConnectionState::New:
    case IceConnectionState::Checking:
      if (checking_since_) consider(*checking_since_ + t.disconnected_after + t.failed_after);
      break;
    default: break;
  }
  if (next) {
    // A deadline already past fires at once. With nothing pending the timer stays off until poke()
    // arms it.
    timer_->arm(std::max(*next, now));
  } else {
    timer_->cancel();
  }
}

void AgentImpl::check_liveness(net::TimePoint now) {
  const auto& t = config_.timings;
  switch (state_) {
    case IceConnectionState::Connected:
      if (now - last_received_ >= t.disconnected_after) {
        base::log::info(kTarget, "ice {} nothing received for {} ms", local_.ufrag, t.disconnected_after.count());
        set_state(IceConnectionState::Disconnected);
      }
      break;
    case IceConnectionState::Disconnected:
      // A Disconnected agent fails disconnected_after + failed_after after the last datagram;
      // Connected alone never fails directly.
      if (now - last_received_ >= t.disconnected_after + t.failed_after) fail("consent expired");
      break;
    case IceConnectionState::New:
    case IceConnectionState::Checking:
      if (checking_since_ && now - *checking_since_ >= t.disconnected_after + t.failed_after) {
        fail("no pair selected in time");
      }
      break;
    default: break;
  }
}

void AgentImpl::note_received(net::TimePoint now) {
  last_received_ = now;
  // A datagram brings back Connected only when a pair is selected.
  if (state_ == IceConnectionState::Disconnected && selected_) set_state(IceConnectionState::Connected);
}

void AgentImpl::run_transactions(net::TimePoint now) {
  // i advances only when nothing was erased, because remove_transaction shifts the later entries
  // down.
  for (std::size_t i = 0; i < transactions_.size();) {
    auto& tx = transactions_[i];
    if (now < tx.next_send) {
      ++i;
      continue;
    }
    const int limit =
        tx.kind == TxKind::Gather ? config_.timings.gather_transmissions : config_.timings.check_transmissions;
    // Example with check_rto 100 ms and 3 transmissions: the first send happens at creation with
    // sent=1 and next_send=100. At 100 a resend gives sent=2 and rto 200, with the next at 300. At
    // 300 sent=3 and rto 400. At 700 the limit is reached and the check times out.
    if (tx.sent >= limit) {
      // Copied before removal, since erasing invalidates tx.
      const auto done = tx;
      remove_transaction(i);
      if (done.kind == TxKind::Gather) {
        base::log::debug(kTarget, "ice {} stun server {} did not answer", local_.ufrag,
                         net::to_string(done.destination));
        gather_step_done();
      } else {
        on_check_timeout(done);
      }
      continue;
    }
    mux_->send(tx.bytes, tx.destination);
    ++tx.sent;
    // Gather retransmissions double without a cap; check retransmissions stop growing at
    // check_rto_max.
    const auto cap = tx.kind == TxKind::Gather ? std::chrono::milliseconds::max() : config_.timings.check_rto_max;
    tx.rto = std::min(tx.rto * 2, cap);
    tx.next_send = now + tx.rto;
    ++i;
  }
}

void AgentImpl::remove_transaction(std::size_t index) {
  // The id also leaves the mux, so a late answer is no longer routed to this agent.
  mux_->remove_transaction(transactions_[index].id);
  transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(index));
}

AgentImpl::Transaction* AgentImpl::find_transaction(const stun::TransactionId& id) {
  for (auto& tx : transactions_) {
    if (tx.id == id) return &tx;
  }
  return nullptr;
}

// --- candidates and pairs ---

std::size_t AgentImpl::local_for(bool v6) {
  // The order of preference is a signalled host candidate of the family, then any unsignalled
  // local of the family (such as a base made earlier, which is therefore reused), and only then a
  // new base.
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    const auto& l = locals_[i];
    if (l.candidate.type == CandidateType::Host && l.address.address().is_v6() == v6 && l.signalled) return i;
  }
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (!locals_[i].signalled && locals_[i].address.address().is_v6() == v6) return i;
  }
  // No host candidate of this family (none gathered yet, or all filtered
  // out): checks still leave through the socket, so its base stands in.
  Local base;
  // Ids count up with locals_, so the third local is "L3".
  base.id = fmt::format("L{}", locals_.size() + 1);
  base.address = net::Endpoint(
      v6 ? net::IpAddress(boost::asio::ip::address_v6::any()) : net::IpAddress(boost::asio::ip::address_v4::any()),
      mux_->port());
  // Local preference 0 also feeds the PRIORITY that checks from this base send.
  base.local_preference = 0;
  base.signalled = false;
  base.candidate.foundation = "base";
  base.candidate.address = base.address.address().to_string();
  base.candidate.port = base.address.port();
  base.candidate.priority = candidate_priority(CandidateType::Host, 0);
  locals_.push_back(std::move(base));
  return locals_.size() - 1;
}

std::optional<std::size_t> AgentImpl::find_remote(const net::Endpoint& address) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].address == address) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> AgentImpl::add_remote(CandidateType type, std::uint32_t priority,
                                                 const net::Endpoint& address) {
  // Remotes stay unique by address: a known address returns its existing index.
  if (auto existing = find_remote(address)) {
    auto& r = remotes_[*existing];
    // A signalled candidate replaces what a check taught us about it.
    if (r.type == CandidateType::PeerReflexive && type != CandidateType::PeerReflexive) {
      r.type = type;
      r.priority = priority;
      for (auto& p : pairs_) {
        if (p.remote == *existing) p.priority = compute_priority(p);
      }
    }
    return *existing;
  }
  if (remotes_.size() >= kMaxRemoteCandidates) {
    // Signalled or learnt from checks, a viewer's remotes are bounded: each
    // one is a pair to check and to scan on every check that arrives.
    if (!remotes_full_) {
      // The warning is logged once per agent, not once per dropped candidate.
      remotes_full_ = true;
      base::log::warn(kTarget, "ice {} remote candidates past {} dropped", local_.ufrag, kMaxRemoteCandidates);
    }
    return std::nullopt;
  }
  remotes_.push_back({fmt::format("R{}", remotes_.size() + 1), type, priority, address});
  // form_pairs pairs only the new remote, because each remote already paired is skipped.
  form_pairs();
  return remotes_.size() - 1;
}

std::uint64_t AgentImpl::compute_priority(const Pair& pair) const {
  const auto local = locals_[pair.local].candidate.priority;
  const auto remote = remotes_[pair.remote].priority;
  // The controlling side's candidate goes in pair_priority's first place, which is why switch_role
  // recomputes every pair.
  return role_ == IceRole::Controlling ? pair_priority(local, remote) : pair_priority(remote, local);
}

void AgentImpl::form_pairs() {
  for (std::size_t r = 0; r < remotes_.size(); ++r) {
    // Each remote gets exactly one pair, bound to the local that local_for picks at that moment.
    if (std::any_of(pairs_.begin(), pairs_.end(), [r](const Pair& p) { return p.remote == r; })) continue;
    Pair pair;
    pair.remote = r;
    pair.local = local_for(remotes_[r].address.address().is_v6());
    pair.priority = compute_priority(pair);
    pairs_.push_back(pair);
  }
  poke();
}

std::optional<std::size_t> AgentImpl::pair_for_remote(const net::Endpoint& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    // Because addresses in remotes_ are unique and each remote has one pair, the first match is
    // the only one.
    if (remotes_[pairs_[i].remote].address == remote) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> AgentImpl::best_valid_pair() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    // On equal priorities the earlier pair wins.
    if (pairs_[i].valid && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  }
  return best;
}

std::expected<void, base::Error> AgentImpl::add_remote_candidate(const IceCandidateInit& init) {
  if (state_ == IceConnectionState::Closed) return std::unexpected(base::Error("ice agent closed"));
  std::string_view text = init.candidate;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end is also trimmed of CR and LF, so a line copied from SDP parses.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return {};  // end of the remote side's candidates
  // A candidate's fragment is compared only when both it and the remote credentials are known.
  if (init.username_fragment && remote_ && *init.username_fragment != remote_->ufrag) {
    base::log::debug(kTarget, "ice {} skips a candidate of ufrag {}", local_.ufrag, *init.username_fragment);
    return {};
  }
  auto candidate = Candidate::parse(text);
  if (!candidate) return std::unexpected(candidate.error().context("invalid ice candidate"));
  if (!candidate->is_udp()) {
    base::log::debug(kTarget, "ice {} skips {} candidate {}", local_.ufrag, candidate->transport, candidate->address);
    return {};
  }
  if (candidate->component != 1) {
    base::log::debug(kTarget, "ice {} skips a candidate of component {}", local_.ufrag, candidate->component);
    return {};
  }
  const auto ip = candidate->ip();
  if (!ip) {
    // mDNS (".local") and other names: this agent resolves none of them.
    base::log::debug(kTarget, "ice {} skips candidate with name {}", local_.ufrag, candidate->address);
    return {};
  }
  const auto address = net::unmap_v4(*ip);
  if (candidate->port == 0 || address.is_unspecified()) {
    base::log::debug(kTarget, "ice {} skips candidate {}:{}", local_.ufrag, candidate->address, candidate->port);
    return {};
  }
  if (address.is_v6() && !mux_->ipv6()) {
    base::log::debug(kTarget, "ice {} skips IPv6 candidate {} on an IPv4 socket", local_.ufrag, candidate->address);
    return {};
  }
  // A failed agent still reports malformed candidates but adds none; a refusal from add_remote at
  // the cap is not an error either.
  if (state_ == IceConnectionState::Failed) return {};
  add_remote(candidate->type, candidate->priority, net::Endpoint(address, candidate->port));
  return {};
}

}  // namespace velto::webrtc::ice
