// Connectivity checks, nomination and the answers to the remote side's
// checks (RFC 8445 sections 7 and 8).

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "webrtc/ice/agent_impl.hpp"
#include "webrtc/ice/priority.hpp"

namespace velto::webrtc::ice {

namespace {

constexpr std::string_view kTarget = "velto_webrtc::ice";

// The attributes a Binding request may carry that this agent understands;
// another comprehension-required one gets a 420 answer (RFC 5389 7.3.1).
bool understood(std::uint16_t type) {
  using namespace stun::attr;
  switch (type) {
    case kMappedAddress:
    case kUsername:
    case kMessageIntegrity:
    case kErrorCode:
    case kUnknownAttributes:
    case kRealm:
    case kNonce:
    case kXorMappedAddress:
    case kPriority:
    case kUseCandidate: return true;
    default: return !comprehension_required(type);
  }
}

}  // namespace

bool AgentImpl::start_next_check(net::TimePoint now) {
  while (!triggered_.empty()) {
    const auto pair = triggered_.front();
    triggered_.pop_front();
    if (pairs_[pair].state == PairState::Waiting) {
      send_check(pair, now, TxKind::Check, false);
      return true;
    }
  }
  // Ordinary checks stop once a pair is selected: nothing better is chosen
  // after nomination.
  if (selected_) return false;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::Waiting && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  }
  if (!best) return false;
  send_check(*best, now, TxKind::Check, false);
  return true;
}

void AgentImpl::send_check(std::size_t pair_index, net::TimePoint now, TxKind kind, bool use_candidate) {
  auto& pair = pairs_[pair_index];
  const auto& local = locals_[pair.local];
  const auto& remote = remotes_[pair.remote];
  Transaction tx;
  tx.kind = kind;
  tx.id = stun::random_transaction_id();
  tx.destination = remote.address;
  tx.pair = pair_index;
  tx.use_candidate = use_candidate;

  stun::Message request(stun::kBindingRequest, tx.id);
  request.add_username(remote_->ufrag + ":" + local_.ufrag);
  // RFC 8445 7.1.1: the priority a peer-reflexive candidate learnt from this
  // check would get.
  request.add_priority(candidate_priority(CandidateType::PeerReflexive, local.local_preference));
  if (role_ == IceRole::Controlling) {
    request.add_ice_controlling(tie_breaker_);
  } else {
    request.add_ice_controlled(tie_breaker_);
  }
  if (use_candidate) request.add_use_candidate();
  tx.bytes = request.serialize(*remote_key_, true);
  tx.rto = config_.timings.check_rto;
  tx.next_send = now + tx.rto;
  tx.sent = 1;

  mux_->add_transaction(local_.ufrag, tx.id);
  mux_->send(tx.bytes, tx.destination);
  if (kind == TxKind::Check) pair.state = PairState::InProgress;
  transactions_.push_back(std::move(tx));
  if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
}

std::optional<net::TimePoint> AgentImpl::nomination_deadline(net::TimePoint now) const {
  // Past the deadline maybe_nominate() has already acted (or had no valid
  // pair to nominate): nothing to wake up for.
  if (selected_ || nominating_ || !first_valid_at_ || !best_valid_pair()) return std::nullopt;
  const auto deadline = *first_valid_at_ + config_.timings.nomination_delay;
  if (deadline <= now) return std::nullopt;
  return deadline;
}

void AgentImpl::maybe_nominate(net::TimePoint now) {
  if (selected_ || nominating_) return;
  const auto best = best_valid_pair();
  if (!best) return;
  const auto best_priority = pairs_[*best].priority;
  const bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.priority > best_priority && (p.state == PairState::Waiting || p.state == PairState::InProgress);
  });
  if (better_pending && now < *first_valid_at_ + config_.timings.nomination_delay) return;
  // Regular nomination (RFC 8445 8.1.1): a new check with USE-CANDIDATE on
  // the chosen valid pair; it is selected when that check succeeds.
  base::log::debug(kTarget, "ice {} nominates {} -> {}", local_.ufrag, locals_[pairs_[*best].local].id,
                   net::to_string(remotes_[pairs_[*best].remote].address));
  nominating_ = true;
  send_check(*best, now, TxKind::Check, true);
}

void AgentImpl::respond_error(const stun::Message& request, const net::Endpoint& source, std::uint16_t code,
                              std::string_view reason, bool authenticated) {
  // An answer to a check that proved nothing may go to a spoofed address:
  // those are limited, and the limited ones cost nothing more.
  if (!authenticated && !reply_limiter_.allow(source, scheduler_->now())) {
    if (auto total = limited_replies_.add()) {
      base::log::debug(kTarget, "ice {} withheld an error answer to {} (total={})", local_.ufrag,
                       net::to_string(source), *total);
    }
    return;
  }
  stun::Message response(stun::kBindingError, request.transaction_id());
  response.add_error_code({code, std::string(reason)});
  if (code == 420) {
    std::vector<std::uint16_t> unknown;
    for (const auto& a : request.attributes()) {
      if (!understood(a.type)) unknown.push_back(a.type);
    }
    response.add_unknown_attributes(unknown);
  }
  // Only a request that passed the integrity check gets a signed answer: the
  // others did not prove they know the password (RFC 5389 10.1.2).
  const auto bytes = authenticated ? response.serialize(local_key_, true) : response.serialize(std::nullopt, true);
  mux_->send(bytes, source);
}

void AgentImpl::on_request(const stun::Message& request, const net::Endpoint& source) {
  const auto now = scheduler_->now();
  const auto username = request.username();
  if (!username || !username->starts_with(local_.ufrag + ":")) {
    return respond_error(request, source, 400, "Bad Request", false);
  }
  switch (request.check_integrity(local_key_)) {
    case stun::Integrity::Ok: break;
    case stun::Integrity::Missing:
      if (auto total = integrity_failures_.add()) {
        base::log::debug(kTarget, "ice {} check from {} without integrity (total={})", local_.ufrag,
                         net::to_string(source), *total);
      }
      return respond_error(request, source, 400, "Bad Request", false);
    case stun::Integrity::Mismatch:
      if (auto total = integrity_failures_.add()) {
        base::log::debug(kTarget, "ice {} check from {} failed integrity (total={})", local_.ufrag,
                         net::to_string(source), *total);
      }
      return respond_error(request, source, 401, "Unauthorized", false);
  }
  if (!std::all_of(request.attributes().begin(), request.attributes().end(),
                   [](const stun::Attribute& a) { return understood(a.type); })) {
    return respond_error(request, source, 420, "Unknown Attribute", true);
  }
  const auto priority = request.priority();
  if (!priority) return respond_error(request, source, 400, "Bad Request", true);

  // Role conflicts (RFC 8445 7.3.1.1): the larger tie-breaker controls.
  if (role_ == IceRole::Controlling) {
    if (const auto theirs = request.ice_controlling()) {
      if (tie_breaker_ >= *theirs) return respond_error(request, source, 487, "Role Conflict", true);
      switch_role(IceRole::Controlled);
    }
  } else if (const auto theirs = request.ice_controlled()) {
    if (tie_breaker_ >= *theirs) {
      switch_role(IceRole::Controlling);
    } else {
      return respond_error(request, source, 487, "Role Conflict", true);
    }
  }

  stun::Message response(stun::kBindingSuccess, request.transaction_id());
  response.add_xor_mapped_address(source);
  mux_->send(response.serialize(local_key_, true), source);
  note_received(now);
  // The check proved that its source knows our password, so what it sends
  // next is this connection's. A browser starts DTLS once its own check has
  // succeeded, which can be before its answer (and so our checks) came:
  // without this its ClientHello would be dropped and the handshake would
  // wait for the retransmission a second later.
  mux_->learn_address(local_.ufrag, source);

  // A source that no candidate named is a peer-reflexive candidate
  // (RFC 8445 7.3.1.3), with the priority the request carried.
  const auto remote = add_remote(CandidateType::PeerReflexive, *priority, source);
  if (!remote) return;
  const auto pair_index = pair_for_remote(remotes_[*remote].address);
  if (!pair_index) return;
  auto& pair = pairs_[*pair_index];
  const bool nominate = role_ == IceRole::Controlled && request.use_candidate();
  // Triggered check (RFC 8445 7.3.1.4).
  if (pair.state == PairState::Succeeded) {
    if (nominate) {
      pair.nominated = true;
      select(*pair_index, now);
    }
  } else {
    if (nominate) pair.nominate_on_success = true;
    if (pair.state != PairState::InProgress) {
      pair.state = PairState::Waiting;
      if (std::find(triggered_.begin(), triggered_.end(), *pair_index) == triggered_.end()) {
        triggered_.push_back(*pair_index);
      }
    }
  }
  poke();
}

void AgentImpl::on_response(const stun::Message& response, const net::Endpoint& source) {
  auto* found = find_transaction(response.transaction_id());
  if (!found) return;  // a late answer to a retransmission
  if (found->kind == TxKind::Gather) {
    const auto tx = *found;
    const auto index = static_cast<std::size_t>(found - transactions_.data());
    remove_transaction(index);
    on_gather_response(tx, response);
    return;
  }
  if (response.check_integrity(*remote_key_) != stun::Integrity::Ok) {
    // Not from the peer that knows the password: ignore it and keep waiting.
    if (auto total = integrity_failures_.add()) {
      base::log::debug(kTarget, "ice {} answer from {} failed integrity (total={})", local_.ufrag,
                       net::to_string(source), *total);
    }
    return;
  }
  const auto tx = *found;
  remove_transaction(static_cast<std::size_t>(found - transactions_.data()));
  const auto now = scheduler_->now();
  auto& pair = pairs_[tx.pair];
  if (tx.use_candidate) nominating_ = false;

  if (source != tx.destination) {
    // RFC 8445 7.2.5.2.1: the answer must come from where the check went.
    base::log::debug(kTarget, "ice {} answer from {} to a check sent to {}", local_.ufrag, net::to_string(source),
                     net::to_string(tx.destination));
    if (tx.kind == TxKind::Check) pair.state = PairState::Failed;
    poke();
    return;
  }
  note_received(now);
  if (response.type().cls == stun::Class::Error) {
    const auto error = response.error_code();
    if (error && error->code == 487 && tx.kind == TxKind::Check) {
      // RFC 8445 7.2.5.1: take the other role and check the pair again.
      switch_role(role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
      pair.state = PairState::Waiting;
      triggered_.push_back(tx.pair);
    } else if (tx.kind == TxKind::Check) {
      base::log::debug(kTarget, "ice {} check to {} answered {}", local_.ufrag, net::to_string(source),
                       error ? error->code : 0);
      pair.state = PairState::Failed;
    }
    poke();
    return;
  }

  if (!pair.valid) {
    pair.valid = true;
    mux_->learn_address(local_.ufrag, remotes_[pair.remote].address);
    if (!first_valid_at_) first_valid_at_ = now;
  }
  pair.state = PairState::Succeeded;
  if (tx.use_candidate && role_ == IceRole::Controlling) {
    pair.nominated = true;
    select(tx.pair, now);
  } else if (role_ == IceRole::Controlled && pair.nominate_on_success) {
    pair.nominated = true;
    select(tx.pair, now);
  }
  poke();
}

void AgentImpl::on_check_timeout(const Transaction& tx) {
  if (tx.kind == TxKind::Consent) return;  // silence is judged by what arrives
  auto& pair = pairs_[tx.pair];
  base::log::debug(kTarget, "ice {} check to {} timed out", local_.ufrag, net::to_string(tx.destination));
  pair.state = PairState::Failed;
  if (tx.use_candidate) {
    nominating_ = false;
    pair.valid = false;
  }
}

void AgentImpl::select(std::size_t pair, net::TimePoint now) {
  if (selected_ == pair) return;
  // The controlled side follows the best nominated pair (RFC 8445 8.1.1).
  if (selected_ && pairs_[*selected_].priority >= pairs_[pair].priority) return;
  selected_ = pair;
  last_received_ = now;
  next_consent_ = now + consent_interval();
  base::log::info(kTarget, "ice {} selected {} -> {}", local_.ufrag, locals_[pairs_[pair].local].id,
                  net::to_string(remotes_[pairs_[pair].remote].address));
  if (state_ == IceConnectionState::New || state_ == IceConnectionState::Checking ||
      state_ == IceConnectionState::Disconnected) {
    set_state(IceConnectionState::Connected);
  }
}

void AgentImpl::switch_role(IceRole role) {
  if (role_ == role) return;
  base::log::info(kTarget, "ice {} role conflict: now {}", local_.ufrag,
                  role == IceRole::Controlling ? "controlling" : "controlled");
  role_ = role;
  for (auto& p : pairs_) p.priority = compute_priority(p);
}

}  // namespace velto::webrtc::ice
