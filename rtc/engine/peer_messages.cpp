// What the server relays about the viewers (answers, candidates, departures,
// restart requests), the host's own candidates on their way out, and the
// viewers' connection states with their statistics rows.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/peers.hpp"
#include "rtc/sdp_edits.hpp"

namespace velto::rtc::engine {

namespace {

// Maps a code from state_code (0 new … 5 closed) to its text. Any code past the table, such as 9,
// reads as "new" rather than indexing out of range.
std::string_view state_name(std::uint8_t state) {
  constexpr std::string_view kNames[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return state < std::size(kNames) ? kNames[state] : std::string_view("new");
}

}  // namespace

// Dispatches one server message by its alternative. A failing handler becomes an Error event, so
// the loop keeps running. Any alternative not tested here, "live" among them, falls through and
// does nothing.
boost::asio::awaitable<void> ViewerPeers::on_server_msg(Engine& engine, core::ServerMsg message) {
  using M = core::ServerMsg;
  if (auto* welcome = message.get_if<M::Welcome>()) {
    // Only a present, non-empty resume token replaces the stored one, so a welcome without a token
    // keeps the earlier token.
    if (welcome->resume && !welcome->resume->empty()) engine.resume_token = welcome->resume;
    auto welcomed = co_await engine.on_welcome(std::move(welcome->peer_id), std::move(welcome->peers),
                                               std::move(welcome->ice.ice_servers), welcome->room, welcome->role);
    if (!welcomed) engine.emit(EngineEvent::Error{welcomed.error().text()});
  } else if (auto* joined = message.get_if<M::PeerJoined>()) {
    auto opened = co_await on_peer_joined(engine, std::move(joined->peer));
    if (!opened) engine.emit(EngineEvent::Error{opened.error().text()});
  } else if (auto* left = message.get_if<M::PeerLeft>()) {
    co_await on_peer_left(engine, std::move(left->peer_id));
  } else if (message.get_if<M::Offer>()) {
    // Offers go from host to viewer, so one that arrives here is only logged and then dropped.
    engine.emit(EngineEvent::Log{"ignored offer (host-only)"});
  } else if (auto* answer = message.get_if<M::Answer>()) {
    co_await on_answer(engine, std::move(*answer));
  } else if (auto* ice = message.get_if<M::Ice>()) {
    auto taken = co_await on_remote_candidate(engine, std::move(*ice));
    if (!taken) engine.emit(EngineEvent::Error{taken.error().text()});
  } else if (auto* need = message.get_if<M::IceNeed>()) {
    co_await on_ice_need(engine, std::move(*need));
  } else if (const auto* error = message.get_if<M::Error>()) {
    // The server's error text goes to telemetry whole, but it is clipped before it reaches the
    // Error event.
    engine.telemetry("signal_fail", "signal_fail:server", error->message);
    engine.emit(EngineEvent::Error{base::clipped(error->message)});
  }
  // "live" says nothing the host does not know.
}

// The order matters. The rate state and restart record go first. Then remove hides the viewer's
// outputs and closes its connection. The snapshot and events then report the lower count, and the
// media side rebalances over the viewers that are left.
boost::asio::awaitable<void> ViewerPeers::on_peer_left(Engine& engine, core::PeerId id) {
  engine.abr.remove_peer(id);
  // A viewer that had restarted would otherwise leave its record for good.
  forget_ice_restart(id);
  co_await remove(id);
  engine.peers_snapshot();
  engine.emit(EngineEvent::PeerLeft{id});
  engine.emit(EngineEvent::Viewers{connected_count()});
  co_await engine.media.rebalance_viewers(engine);
}

// Applies a viewer's answer, replays the remote candidates that came before it, and resends every
// host candidate gathered so far.
boost::asio::awaitable<void> ViewerPeers::on_answer(Engine& engine, core::ServerMsg::Answer answer) {
  auto* peer = find(answer.from);
  if (!peer) {
    // A viewer that has just left, or one that never was.
    base::log::info(kPeerTarget, "answer of {} dropped: no such viewer",
                    base::debug_quoted(base::clipped(answer.from)));
    co_return;
  }
  // The codec is read from the answer text before that text is moved into the description.
  const auto codec = sdp_video_codec(answer.sdp);
  engine.emit(EngineEvent::Log{fmt::format("viewer codec {}", viewer_codec_text(codec))});
  // On failure answer_applied stays false, so later candidates from this viewer keep queueing and
  // are not added.
  if (auto set = peer->connection->set_remote_description({webrtc::SdpType::Answer, std::move(answer.sdp)}); !set) {
    const auto chained = set.error().context("set remote answer").message();
    engine.telemetry("ice_fail", "ice_fail:answer", chained);
    engine.emit(EngineEvent::Error{chained});
    co_return;
  }
  peer->answer_applied = true;
  // A moved-from container is valid but its contents are unspecified, so clear() is what makes the
  // queue empty.
  auto pending = std::move(peer->pending_remote_candidates);
  peer->pending_remote_candidates.clear();
  // Flushed candidates count toward kRemoteCandidateLimit even when adding them fails. The queue
  // never holds more than the limit, so the count starts at the limit or below.
  peer->remote_candidates_taken = pending.size();
  for (const auto& candidate : pending) {
    if (auto added = peer->connection->add_ice_candidate(candidate); !added) {
      base::log::warn(kPeerTarget, "flush ice: {}", base::clip(added.error().message()));
    }
  }
  peer->viewer_codec = codec;
  // Everything offered so far once more, now that the viewer can use it.
  for (auto& candidate : peer->local_candidates->copy()) {
    core::ClientMsg ice = core::ClientMsg::Ice{answer.from, std::move(candidate.candidate),
                                               std::move(candidate.sdp_mid), candidate.sdp_mline_index};
    (void)engine.send_signal(std::move(ice));
  }
}

// Always yields success. An unknown viewer's candidate is logged and dropped. Before the answer it
// is queued; after it, it is added until the limit is reached.
boost::asio::awaitable<EngineResult> ViewerPeers::on_remote_candidate(Engine&, core::ServerMsg::Ice ice) {
  auto* peer = find(ice.from);
  if (!peer) {
    base::log::info(kPeerTarget, "ice candidate of {} dropped: no such viewer",
                    base::debug_quoted(base::clipped(ice.from)));
    co_return EngineResult{};
  }
  webrtc::ice::IceCandidateInit candidate{std::move(ice.candidate), std::move(ice.sdp_mid), ice.sdp_mline_index,
                                          std::nullopt};
  if (!peer->answer_applied) {
    auto& pending = peer->pending_remote_candidates;
    while (pending.size() >= kRemoteCandidateLimit) pending.pop_front();
    pending.push_back(std::move(candidate));
    co_return EngineResult{};
  }
  // Past the limit the counter keeps rising so that the warning fires once. With a limit of L, the
  // candidate that finds the count at exactly L logs, and later ones find L+1 or more and stay
  // silent.
  if (peer->remote_candidates_taken >= kRemoteCandidateLimit) {
    if (peer->remote_candidates_taken++ == kRemoteCandidateLimit) {
      base::log::warn(kPeerTarget, "ice candidates of {} past {} dropped", base::debug_quoted(base::clipped(ice.from)),
                      kRemoteCandidateLimit);
    }
    co_return EngineResult{};
  }
  ++peer->remote_candidates_taken;
  // A candidate the stack cannot use is the viewer's problem, not the
  // session's: it is dropped.
  if (auto added = peer->connection->add_ice_candidate(candidate); !added) {
    base::log::warn(kPeerTarget, "ice candidate of {} dropped: {}", base::clip(ice.from),
                    base::clip(added.error().message()));
  }
  co_return EngineResult{};
}

boost::asio::awaitable<void> ViewerPeers::on_ice_need(Engine& engine, core::ServerMsg::IceNeed need) {
  // Any reason other than "stuck" is labelled "failed", so only two telemetry keys are produced:
  // ice:need:stuck and ice:need:failed.
  const std::string_view label = need.why == "stuck" ? "stuck" : "failed";
  auto detail = fmt::format("{} ice_need:{}", base::clip(need.from), label);
  engine.telemetry("ice", fmt::format("ice:need:{}", label), detail);
  // Nothing more is recorded here for GaveUp or Restarted, because restart_ice already sends
  // telemetry for the give-up and for each restart.
  auto outcome = co_await restart_ice(engine, need.from, detail);
  if (!outcome) {
    engine.emit(EngineEvent::Log{fmt::format("ice_need restart failed: {}", outcome.error().message())});
  } else if (*outcome == RestartOutcome::Cooldown) {
    engine.telemetry("ice", "ice:need:cooldown", detail);
  } else if (*outcome == RestartOutcome::Gone) {
    engine.telemetry("ice", "ice:need:gone", detail);
  }
}

// Forwards one host candidate taken from the candidate channel to the viewer it names. The send
// result is ignored.
boost::asio::awaitable<void> ViewerPeers::on_local_candidate(Engine& engine, LocalCandidate local) {
  core::ClientMsg ice = core::ClientMsg::Ice{std::move(local.peer_id), std::move(local.candidate.candidate),
                                             std::move(local.candidate.sdp_mid), local.candidate.sdp_mline_index};
  (void)engine.send_signal(std::move(ice));
  co_return;
}

// Telemetry and restarts happen only while signalling is up. The Connection and Viewers events and
// the rebalance happen in every case.
boost::asio::awaitable<void> ViewerPeers::on_peer_state(Engine& engine, PeerStateHint hint) {
  if (engine.signal_state != SignalState::Off) {
    // The stack answers from its own counters at once, so the loop never
    // waits on the network here.
    const auto* peer = find(hint.peer_id);
    // A viewer that is not found leaves the pair part empty.
    const std::string pair = peer ? pair_summary(peer->connection->get_stats()) : std::string();
    const std::string network = engine.nat ? engine.nat->summary(engine.host_network.lan) : std::string();
    auto detail = fmt::format("{} {} {}", base::clip(hint.peer_id), state_name(hint.state), pair);
    if (!network.empty()) detail = fmt::format("{} {}", detail, network);
    switch (static_cast<ConnectionState>(hint.state)) {
      case ConnectionState::Connected:
        engine.telemetry("ice", "ice:connected", detail);
        // Reaching connected clears the restart record. A later failure then starts with no
        // cooldown and the full kMaxIceRestarts.
        forget_ice_restart(hint.peer_id);
        break;
      // Disconnected is only recorded; only Failed leads to a restart.
      case ConnectionState::Disconnected: engine.telemetry("ice_fail", "ice_fail:disconnected", detail); break;
      case ConnectionState::Failed: {
        engine.telemetry("ice_fail", "ice_fail:failed", detail);
        // A Cooldown or GaveUp outcome is not logged here; only an error is.
        auto restarted = co_await restart_ice(engine, hint.peer_id, detail);
        if (!restarted) {
          engine.emit(EngineEvent::Log{fmt::format("restart offer failed: {}", restarted.error().message())});
        }
        break;
      }
      default: break;
    }
  }
  engine.emit(EngineEvent::Connection{hint.peer_id, static_cast<ConnectionState>(hint.state)});
  engine.emit(EngineEvent::Viewers{connected_count()});
  co_await engine.media.rebalance_viewers(engine);
}

}  // namespace velto::rtc::engine
