// Joining viewers, their peer connections and offers, and ICE restarts.

#include "rtc/engine/peers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/ice_servers.hpp"
#include "rtc/net/port_mapping.hpp"
#include "rtc/net/srflx_probe.hpp"
#include "rtc/sdp_edits.hpp"
#include "rtc/webrtc_api.hpp"

namespace velto::rtc::engine {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The refresh before an offer when no public address is known.
constexpr std::uint8_t kRefreshRounds = 2;
// A refresh makes one mapping attempt, and only when no mapping is held yet.
constexpr std::uint32_t kRefreshMapAttempts = 1;

// Track setup and restarts both depend on signalling not being Off.
bool is_live(const Engine& engine) { return engine.signal_state != SignalState::Off; }

// Keeps only the message text of a stack error.
EngineError stack_error(const base::Error& error) { return EngineError(error.message()); }

}  // namespace

// Prints in the form Some("<codec name>") when a codec is set, and None otherwise.
std::string viewer_codec_text(std::optional<media::VideoCodec> codec) {
  return codec ? fmt::format("Some(\"{}\")", media::name(*codec)) : std::string("None");
}

// The ids come out in the map's iteration order.
std::vector<core::PeerId> ViewerPeers::ids() const {
  std::vector<core::PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) out.push_back(id);
  return out;
}

const Peer* ViewerPeers::find(std::string_view id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

Peer* ViewerPeers::find(std::string_view id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

bool ViewerPeers::is_connected(std::string_view id) const {
  const auto* peer = find(id);
  return peer && peer->connected();
}

// False when there are no viewers, or when no connected viewer is key_only.
bool ViewerPeers::any_connected_key_only() const {
  return std::ranges::any_of(peers_, [](const auto& e) { return e.second.connected() && e.second.key_only(); });
}

std::size_t ViewerPeers::connected_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(peers_, [](const auto& e) { return e.second.connected(); }));
}

// Empty for an unknown viewer and for a known one without a label.
std::optional<std::string> ViewerPeers::client_label(std::string_view id) const {
  const auto* peer = find(id);
  return peer ? peer->client : std::nullopt;
}

// An unknown id is ignored.
void ViewerPeers::set_client_label(std::string_view id, std::optional<std::string> label) {
  if (auto* peer = find(id)) peer->client = std::move(label);
}

// Returns false for an unknown id and touches nothing else. The entry is extracted first, so the
// publish below already leaves this viewer out.
boost::asio::awaitable<bool> ViewerPeers::remove(core::PeerId id) {
  auto node = peers_.extract(id);
  if (node.empty()) co_return false;
  // The media tasks let go of the viewer before its connection closes, so
  // that nothing is written to a closed connection: the encode loop and the
  // sound sender no longer see it, and its video sender, which may be in the
  // middle of a frame or have frames queued, writes nothing more. Closing
  // ends the RTCP tasks; the video sender ends once the output is let go.
  if (auto& out = node.mapped().video_out) out->retired = true;
  publish();
  // The connection is closed last, after the published outputs have stopped listing the viewer.
  // The extracted entry is destroyed when the coroutine ends.
  co_await node.mapped().connection->close();
  co_return true;
}

// Rebuilds both lists from every entry on each call, in the same order. An entry without an output
// adds a null pointer.
void ViewerPeers::publish() {
  std::vector<std::shared_ptr<VideoOut>> video;
  std::vector<std::shared_ptr<AudioTrack>> audio;
  for (const auto& [id, peer] : peers_) {
    video.push_back(peer.video_out);
    audio.push_back(peer.audio_track);
  }
  outputs_->publish(std::move(video), std::move(audio));
}

// An unknown id is a no-op.
void ViewerPeers::forget_ice_restart(std::string_view id) {
  if (auto it = ice_restarts_.find(id); it != ice_restarts_.end()) ice_restarts_.erase(it);
}

void ViewerPeers::clear_ice_restarts() { ice_restarts_.clear(); }

// Skips the host's own id, finds older entries of the same client, applies the viewer cap and
// drops the older entries. It then keeps a still-connected entry, or rebuilds the entry and sends
// a fresh offer.
boost::asio::awaitable<EngineResult> ViewerPeers::on_peer_joined(Engine& engine, core::PeerInfo info) {
  if (engine.self_id && *engine.self_id == info.id) co_return EngineResult{};

  // The same viewer under an older id (a reload, a second tab of the same
  // browser): its client text is long enough to tell it apart.
  constexpr std::size_t kMinClientBytes = 8;
  std::vector<core::PeerId> older;
  // An absent client text, or one shorter than kMinClientBytes (a 3-byte label, say), never
  // matches, so such viewers are never merged.
  if (info.client && info.client->size() >= kMinClientBytes) {
    for (const auto& [id, peer] : peers_) {
      if (id != info.id && peer.client == info.client) older.push_back(id);
    }
  }
  // Counted after the entries this join replaces; a viewer already there
  // keeps its place.
  if (!find(info.id) && peers_.size() - older.size() >= kMaxViewers) {
    engine.refuse_viewer(info);
    co_return EngineResult{};
  }
  engine.emit(EngineEvent::PeerJoined{info});

  // Each replaced entry loses its rate state and restart record, as in on_peer_left, but no
  // rebalance follows here.
  for (auto& id : older) {
    engine.abr.remove_peer(id);
    forget_ice_restart(id);
    co_await remove(id);
    engine.emit(EngineEvent::PeerLeft{std::move(id)});
  }
  // One snapshot covers every entry removed above.
  if (!older.empty()) engine.peers_snapshot();

  if (auto* earlier = find(info.id)) {
    // A still-connected entry only gets its label refreshed, and no new offer is sent.
    if (earlier->connected()) {
      earlier->client = info.client;
      engine.emit(EngineEvent::Viewers{connected_count()});
      co_return EngineResult{};
    }
    // A new connection: what the old one's losses taught says nothing of it.
    engine.abr.remove_peer(info.id);
    co_await remove(info.id);
    engine.peers_snapshot();
  }

  auto opened = co_await open_peer(engine, info.id);
  if (!opened) co_return opened;
  // The label is set only once the offer has been sent.
  if (auto* peer = find(info.id)) peer->client = std::move(info.client);
  engine.emit(EngineEvent::Viewers{connected_count()});
  co_return EngineResult{};
}

// Runs the port mapping and the server-reflexive probe side by side, then updates the NAT state.
// engine.nat must be set on entry, because it is dereferenced at once.
boost::asio::awaitable<void> ViewerPeers::refresh_candidates(Engine& engine) {
  auto& nat = *engine.nat;
  const bool have_mapping = nat.mapping.has_value();
  auto mapping_leg = [&engine, have_mapping, port = nat.udp_port]() -> boost::asio::awaitable<rtc::net::PortMapResult> {
    // A held mapping stays as it is.
    if (have_mapping) co_return std::unexpected(rtc::net::MapMiss::Miss);
    // An injected map_port service takes the place of the default mapper.
    if (engine.services.map_port) co_return co_await engine.services.map_port(kRefreshMapAttempts, port);
    co_return co_await rtc::net::map_port(kRefreshMapAttempts, port, engine.host_network);
  };
  // The && operator of awaitable_operators waits for both legs and yields both results. If one leg
  // throws, the other is cancelled.
  auto [mapping, probe] = co_await (mapping_leg() && rtc::net::discover_srflx(nat.probes, nat.socket, nat.udp_port,
                                                                              kRefreshRounds, engine.stun_config()));
  // The engine may have hung up meanwhile.
  if (!engine.nat) co_return;
  engine.nat->update(mapping, probe, engine.now());
  const auto summary = engine.nat->summary(engine.host_network.lan);
  // With no public address yet, the only trace is a log line; there is no telemetry and no Nat
  // event.
  if (!engine.nat->public_addr) {
    base::log::info(kTransportTarget, "candidates still missing {}", summary);
    co_return;
  }
  base::log::info(kTransportTarget, "candidates refreshed {}", summary);
  engine.telemetry("ice", "ice:nat", summary);
  engine.emit(EngineEvent::Log{fmt::format("ice {}", summary)});
  engine.emit(EngineEvent::Nat{true});
}

// Errors returned before the insert leave peers_ unchanged. A successful call replaces any entry
// with the same id.
boost::asio::awaitable<EngineResult> ViewerPeers::create_peer(Engine& engine, const core::PeerId& id) {
  if (!engine.nat || !engine.nat->api) co_return std::unexpected(EngineError("ice transport not ready"));
  webrtc::PeerConnectionConfig config;
  config.ice_servers = first_stun_urls(ice_servers_for_peer(*engine.nat, engine.ice_servers));
  auto connection = engine.nat->api->new_peer_connection(config);
  if (!connection) co_return std::unexpected(stack_error(connection.error()));
  auto& pc = *connection;

  // The track is told whether the engine codec is Hevc.
  auto video_out = new_video_track(video_codec_capability(engine.codec, engine.main_first()),
                                   engine.codec == media::VideoCodec::Hevc);
  if (!video_out) co_return std::unexpected(stack_error(video_out.error()));
  spawn_video_sender(*video_out, engine.executor, engine.scheduler);
  auto audio = AudioTrack::create(opus_capability(), "audio", "velto");
  if (!audio) co_return std::unexpected(stack_error(audio.error()));

  // With signalling off, the connection gets no tracks and no RTCP tasks, but the callbacks and
  // the entry are still set up.
  if (is_live(engine)) {
    auto video_sender = pc->add_track((*video_out)->track.local());
    if (!video_sender) co_return std::unexpected(stack_error(video_sender.error()));
    // Detached, so each RTCP task runs until read_rtcp reports that the sender has stopped, which
    // closing the connection brings about.
    boost::asio::co_spawn(engine.executor, video_rtcp_task(id, *video_sender, engine.links.hint_tx),
                          boost::asio::detached);
    auto audio_sender = pc->add_track(*audio);
    if (!audio_sender) co_return std::unexpected(stack_error(audio_sender.error()));
    boost::asio::co_spawn(engine.executor, audio_rtcp_drain_task(*audio_sender), boost::asio::detached);
  }

  pc->on_connection_state_change(on_peer_state_change(id, engine.links.state_tx));
  // The callback and the entry share one buffer, so on_answer can replay every candidate the
  // callback gathered.
  auto buffer = std::make_shared<CandidateBuffer>();
  pc->on_ice_candidate(engine::on_local_candidate(id, engine.links.candidate_tx, buffer));

  Peer peer;
  peer.connection = pc;
  peer.video_out = std::move(*video_out);
  peer.audio_track = std::move(*audio);
  peer.local_candidates = std::move(buffer);
  peers_.insert_or_assign(id, std::move(peer));
  engine.peers_snapshot();
  co_return EngineResult{};
}

// Refreshes the NAT state if no public address is known, and makes sure an entry exists. It adds
// the server-reflexive candidates to the buffer and to the offer text, and returns the result of
// sending the offer.
boost::asio::awaitable<EngineResult> ViewerPeers::open_peer(Engine& engine, core::PeerId id) {
  // A refresh never returns an error here; the public address may simply still be missing
  // afterwards.
  if (engine.nat && !engine.nat->public_addr) co_await refresh_candidates(engine);
  const auto srflx = engine.nat ? mux_srflx_candidates(*engine.nat, engine.host_network.lan)
                                : std::vector<webrtc::ice::IceCandidateInit>();

  if (!find(id)) {
    auto created = co_await create_peer(engine, id);
    if (!created) co_return created;
  }
  // The entry is present here: either it was found above, or create_peer just inserted it and has
  // no suspension point after the insert.
  auto& peer = *find(id);
  // Pushed into the buffer, so on_answer also resends these candidates as trickled ones.
  for (const auto& candidate : srflx) peer.push_local_candidate(candidate);

  auto offer = peer.connection->create_offer();
  if (!offer) co_return std::unexpected(stack_error(offer.error()));
  if (auto set = peer.connection->set_local_description(*offer); !set) {
    co_return std::unexpected(stack_error(set.error()));
  }
  auto local = peer.connection->local_description();
  if (!local) co_return std::unexpected(EngineError("missing local description"));
  std::string sdp = std::move(local->sdp);
  // Each server-reflexive candidate is also written into the SDP, so the viewer has them before
  // any trickled candidate arrives.
  for (const auto& candidate : srflx) sdp = inject_candidate(sdp, candidate.candidate);

  core::ClientMsg message = core::ClientMsg::Offer{id, std::move(sdp)};
  co_return engine.send_signal(std::move(message));
}

// Returns Gone when signalling is off, there is no NAT state, or the viewer is unknown. Returns
// GaveUp after kMaxIceRestarts, and Cooldown within kIceRestartCooldown of the last restart.
// Otherwise it rebuilds the connection, sends a new offer and returns Restarted.
boost::asio::awaitable<std::expected<RestartOutcome, EngineError>> ViewerPeers::restart_ice(Engine& engine,
                                                                                            core::PeerId id,
                                                                                            std::string reason) {
  if (!is_live(engine) || !engine.nat || !find(id)) co_return RestartOutcome::Gone;

  const auto now = engine.now();
  auto record = ice_restarts_.find(id);
  const auto detail = [&engine, &reason] {
    const auto summary = engine.nat ? engine.nat->summary(engine.host_network.lan) : std::string();
    return summary.empty() ? reason : fmt::format("{} {}", reason, summary);
  };
  // A viewer's first restart has no record yet, so it skips both checks.
  if (record != ice_restarts_.end()) {
    if (record->second.restarts >= kMaxIceRestarts) {
      engine.telemetry("ice_fail", "ice_fail:restart_giveup", detail());
      co_return RestartOutcome::GaveUp;
    }
    // A last restart in the future counts as no time elapsed.
    const auto elapsed =
        now > record->second.last_restart ? now - record->second.last_restart : std::chrono::steady_clock::duration{};
    // A refusal for cooldown leaves the count and the time as they were.
    if (elapsed < kIceRestartCooldown) co_return RestartOutcome::Cooldown;
  }
  // The restart is recorded before any suspension. A second request that arrives during the probe
  // finds no time elapsed and is held back by the cooldown.
  auto& stored = ice_restarts_[id];
  // The kMaxIceRestarts check above comes before this increment.
  stored.restarts = static_cast<std::uint8_t>(stored.restarts + 1);
  stored.last_restart = now;
  const auto restarts = stored.restarts;

  // A fresh look at the public address for the new offer; the mapping is
  // left as it is.
  constexpr std::uint8_t kRestartRounds = 2;
  auto probe = co_await rtc::net::discover_srflx(engine.nat->probes, engine.nat->socket, engine.nat->udp_port,
                                                 kRestartRounds, engine.stun_config());
  // The NAT state can go away while the probe runs.
  if (!engine.nat) co_return RestartOutcome::Gone;
  auto& nat = *engine.nat;
  // The NAT figures change only when the probe chose an address; otherwise the earlier ones stay.
  if (probe.chosen) {
    nat.public_addr = pick_public_addr(nat.mapping, probe.chosen);
    nat.mapping_class = nat.public_addr ? nat.public_addr->mapping_class : probe.mapping_class;
    nat.queried = probe.queried;
    nat.sent = probe.sent;
    nat.answered = probe.answered;
  }
  // Results are merged per server label. A server that answered with a mapping replaces its old
  // entry or is appended. A failed server leaves its older result in place.
  for (const auto& server : probe.servers) {
    if (!server.mapped || server.error) continue;
    auto same = std::ranges::find_if(nat.srflx_results, [&](const auto& r) { return r.label == server.label; });
    if (same != nat.srflx_results.end()) {
      *same = server;
    } else {
      nat.srflx_results.push_back(server);
    }
  }

  engine.telemetry("ice", fmt::format("ice:restart:{}", restarts), detail());
  // The label is saved first, because remove discards the entry that holds it. It is restored on
  // the new entry once the reopen succeeds.
  auto client = client_label(id);
  co_await remove(id);
  auto opened = co_await open_peer(engine, id);
  if (!opened) {
    // The viewer has no entry any more: the window must not keep listing it.
    forget_ice_restart(id);
    engine.peers_snapshot();
    engine.emit(EngineEvent::PeerLeft{id});
    engine.emit(EngineEvent::Viewers{connected_count()});
    co_return std::unexpected(opened.error());
  }
  set_client_label(id, std::move(client));
  co_return RestartOutcome::Restarted;
}

}  // namespace velto::rtc::engine
