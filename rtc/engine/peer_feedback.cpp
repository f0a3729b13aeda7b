// The viewers' side of the encoder decisions: key-frame requests, losses
// that cap the bitrate, and key-frame-only video for a viewer whose network
// is bad while another's is fine.

#include <fmt/format.h>

#include "base/text.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/peers.hpp"

namespace velto::rtc::engine {

// An empty decision from Abr means the bitrate stays as it is. Otherwise the kbps and the restart
// permission go to the media control.
void ViewerPeers::apply_decision(Engine& engine, std::optional<Abr::Decision> decision) {
  if (decision) engine.media.apply_abr(engine, decision->kbps, decision->restart_allowed);
}

// Changes are held back for kIsolationHold after the last one. Elapsed time is truncated to whole
// seconds, and a clock that runs backwards counts as zero elapsed. TooSoon is returned even when
// the request would have changed nothing.
IsolationChange ViewerPeers::set_isolated(Engine& engine, std::string_view id, bool on) {
  auto* peer = find(id);
  if (!peer || !peer->video_out) return IsolationChange::Unchanged;
  auto& out = *peer->video_out;
  const auto now = engine.now();
  IsolationChange change = IsolationChange::Unchanged;
  {
    std::lock_guard lock(out.isolation_changed.mutex);
    auto& changed = out.isolation_changed.value;
    if (changed) {
      const auto elapsed = now > *changed ? now - *changed : std::chrono::steady_clock::duration{};
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kIsolationHold) return IsolationChange::TooSoon;
    }
    // Isolating clears await_key and recovering sets it, and a forced IDR follows either way
    // below. A request that matches the current state leaves the timestamp untouched.
    if (on && !out.key_only.load()) {
      out.key_only = true;
      out.await_key = false;
      changed = now;
      change = IsolationChange::Isolated;
    } else if (!on && out.key_only.load()) {
      out.key_only = false;
      out.await_key = true;
      changed = now;
      change = IsolationChange::Recovered;
    }
  }
  // Events, IDR and telemetry are issued after the lock on the isolation timestamp is released.
  const std::string peer_id(id);
  if (change == IsolationChange::Isolated) {
    engine.media.force_idr(engine, peer_id);
    engine.emit(EngineEvent::Log{fmt::format("rede de {}: só keyframes", base::clip(peer_id))});
    engine.emit(EngineEvent::PeerIsolated{peer_id, true});
    engine.telemetry("isolate", "isolate:on", peer_id);
  } else if (change == IsolationChange::Recovered) {
    // The recovered viewer's ABR cap is dropped, so its earlier losses no longer hold the bitrate
    // down.
    engine.abr.remove_peer(peer_id);
    engine.media.force_idr(engine, peer_id);
    engine.emit(EngineEvent::Log{fmt::format("rede de {}: recuperou", base::clip(peer_id))});
    engine.emit(EngineEvent::PeerIsolated{peer_id, false});
    engine.telemetry("isolate", "isolate:off", peer_id);
  }
  return change;
}

bool ViewerPeers::clear_isolation(Engine& engine, std::string_view id) {
  auto* peer = find(id);
  if (!peer || !peer->video_out) return false;
  auto& out = *peer->video_out;
  // exchange both tests and clears the flag, so a viewer that is not key-only returns false
  // without touching its timestamp. Erasing the timestamp means a later isolation is not held
  // back.
  if (!out.key_only.exchange(false)) return false;
  out.await_key = true;
  {
    std::lock_guard lock(out.isolation_changed.mutex);
    out.isolation_changed.value.reset();
  }
  engine.emit(EngineEvent::PeerIsolated{std::string(id), false});
  return true;
}

// A healthy other is a connected viewer that is not key-only and has no cap, or a cap at the
// ceiling. For example, with max_kbps 4000, a viewer capped at 2500 is not healthy.
bool ViewerPeers::has_healthy_other(const Engine& engine, std::string_view id) const {
  for (const auto& [other, peer] : peers_) {
    if (other == id || !peer.connected() || peer.key_only()) continue;
    auto cap = engine.abr.caps.find(other);
    if (cap == engine.abr.caps.end() || cap->second >= engine.abr.max_kbps) return true;
  }
  return false;
}

// REMB hints are ignored. A key-frame request forces an IDR unless the viewer is key-only. Every
// loss report is passed to the ABR before any isolation decision.
boost::asio::awaitable<void> ViewerPeers::on_peer_feedback(Engine& engine, PeerHint hint) {
  const auto* peer = find(hint.peer_id);
  if (!peer || !peer->connected()) co_return;
  if (std::holds_alternative<PeerHint::Remb>(hint.hint)) co_return;
  if (std::holds_alternative<PeerHint::KeyFrame>(hint.hint)) {
    if (!peer->key_only()) engine.media.force_idr(engine, hint.peer_id);
    co_return;
  }
  const auto loss = std::get<PeerHint::Loss>(hint.hint).fraction;
  engine.abr.on_loss(hint.peer_id, loss);
  if (loss > Abr::kHeavyLoss) {
    // When another viewer is fine, only this one is isolated. The jump to the ceiling happens only
    // if isolation actually took place, not when the hold refused it.
    if (has_healthy_other(engine, hint.peer_id)) {
      if (set_isolated(engine, hint.peer_id, true) == IsolationChange::Isolated) {
        apply_decision(engine, engine.abr.jump_to_ceiling());
      }
      co_return;
    }
    // The loss is everyone's: nobody is singled out any more.
    std::vector<core::PeerId> isolated;
    for (const auto& [id, p] : peers_) {
      if (p.key_only()) isolated.push_back(id);
    }
    bool cleared = false;
    // clear_isolation is called first so that every isolated viewer is cleared. A single IDR,
    // aimed at the first of them, follows.
    for (const auto& id : isolated) cleared = clear_isolation(engine, id) || cleared;
    if (!isolated.empty() && cleared) engine.media.force_idr(engine, isolated.front());
    apply_decision(engine, engine.abr.step(engine.now()));
    co_return;
  }
  // A loss that is not heavy tries to bring the viewer back; the hold may refuse it. The bitrate
  // jumps to the ceiling while any connected viewer still gets key frames only.
  set_isolated(engine, hint.peer_id, false);
  if (any_connected_key_only()) {
    apply_decision(engine, engine.abr.jump_to_ceiling());
  } else {
    apply_decision(engine, engine.abr.step(engine.now()));
  }
}

// Disconnected viewers lose their cap and their isolation first. Then key-only viewers with no
// healthy other are brought back, with one IDR for the first of them.
boost::asio::awaitable<void> ViewerPeers::rebalance_viewers(Engine& engine) {
  for (const auto& [id, peer] : peers_) {
    if (peer.connected()) continue;
    engine.abr.remove_peer(id);
    clear_isolation(engine, id);
  }
  std::vector<core::PeerId> cleared;
  for (const auto& [id, peer] : peers_) {
    if (peer.connected() && peer.key_only() && !has_healthy_other(engine, id) && clear_isolation(engine, id)) {
      cleared.push_back(id);
    }
  }
  if (!cleared.empty()) engine.media.force_idr(engine, cleared.front());
  if (any_connected_key_only()) {
    apply_decision(engine, engine.abr.jump_to_ceiling());
    co_return;
  }
  std::vector<core::PeerId> capped;
  // Connected viewers capped below the ceiling are isolated only when another viewer is healthy,
  // and the hold may still refuse them. If none ends up key-only, the ABR takes an ordinary step.
  for (const auto& [id, peer] : peers_) {
    auto cap = engine.abr.caps.find(id);
    if (peer.connected() && cap != engine.abr.caps.end() && cap->second < engine.abr.max_kbps) capped.push_back(id);
  }
  for (const auto& id : capped) {
    if (has_healthy_other(engine, id)) set_isolated(engine, id, true);
  }
  if (any_connected_key_only()) {
    apply_decision(engine, engine.abr.jump_to_ceiling());
    co_return;
  }
  apply_decision(engine, engine.abr.step(engine.now()));
}

}  // namespace velto::rtc::engine
