// Joining the room: the attempt, the welcome and the link's reset.

#include "rtc/engine/join.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/fair_select.hpp"
#include "rtc/engine/ice_servers.hpp"
#include "signal/lib.hpp"
#include "signal/url.hpp"

namespace velto::rtc::engine {

// Always announces the host role at protocol version 1. The client field is the session id
// prefixed with "h" (session "abc" gives client "habc"), and both session and client stay unset
// when the session id is empty.
core::ClientMsg::Hello make_hello(const JoinAttempt& attempt) {
  core::ClientMsg::Hello hello;
  hello.name = attempt.display_name;
  hello.role = core::Role::Host;
  hello.v = 1;
  hello.pass = attempt.password;
  hello.fps = attempt.fps;
  hello.width = attempt.width;
  hello.height = attempt.height;
  if (!attempt.session_id.empty()) {
    hello.session = attempt.session_id;
    hello.client = fmt::format("h{}", attempt.session_id);
  }
  hello.release = std::string(kRelease);
  hello.os = std::string(kOs);
  hello.resume = attempt.resume_token;
  return hello;
}

boost::asio::awaitable<std::expected<SignalJoin, signal::SignalError>> connect_room(
    std::string address, core::RoomCode room, core::ClientMsg::Hello hello,
    std::shared_ptr<webrtc::net::Scheduler> scheduler, signal::ConnectHooks connect, signal::WriterTiming writer) {
  auto connected = co_await signal::connect_ws(address, room, std::move(connect), std::move(writer));
  if (!connected) co_return std::unexpected(connected.error());
  signal::SignalLink link = std::move(*connected);

  core::ClientMsg hello_msg(std::move(hello));
  // This only queues the hello. A failed send means the link's sending side is already closed, and
  // it is reported as a protocol error.
  auto queued = co_await link.tx.async_send(std::move(hello_msg));
  if (!queued) co_return std::unexpected(signal::SignalError::protocol("signaling socket closed"));

  // The time spent connecting does not count.
  const TimePoint deadline = scheduler->now() + kWelcomeTimeout;
  // The deadline's tick count seeds the random source that fair_select uses to choose between the
  // messages and the timeout when both are ready.
  FastRandom random(deadline.time_since_epoch().count());
  for (;;) {
    // Both sources are rebuilt on each turn because one select is awaited per message. The
    // deadline stays fixed, so discarded messages never extend the wait.
    ChannelSource<core::ServerMsg> messages(&link.rx);
    DeadlineSource timeout(*scheduler, deadline);
    auto next = co_await fair_select(random, messages, timeout);
    // Index 1 is the timeout source. The address is redacted before it goes into the error text.
    if (next.index() == 1) {
      co_return std::unexpected(signal::SignalError::protocol(
          fmt::format("timeout waiting for welcome from {}", signal::redacted_address(address))));
    }
    auto& message = std::get<0>(next);
    // An empty message means the receiving side closed before any welcome came.
    if (!message) co_return std::unexpected(signal::SignalError::protocol("signaling closed before welcome"));
    if (auto* welcome = message->get_if<core::ServerMsg::Welcome>()) {
      co_return SignalJoin{.link = std::move(link), .welcome = std::move(*welcome)};
    }
    // The server's error text becomes the failure. Any message that is neither a welcome nor an
    // error is dropped, and the loop waits again.
    if (auto* error = message->get_if<core::ServerMsg::Error>()) {
      co_return std::unexpected(signal::SignalError::protocol(std::move(error->message)));
    }
  }
}

boost::asio::awaitable<void> connect_signaling(JoinAttempt attempt) {
  auto hello = make_hello(attempt);
  auto joined = co_await connect_room(attempt.signal_url, attempt.room, std::move(hello), attempt.scheduler,
                                      std::move(attempt.connect), std::move(attempt.writer));
  // The outcome starts as a failure with empty text, and both branches below overwrite it.
  SignalEvent event{.epoch = attempt.epoch, .outcome = std::unexpected(std::string())};
  if (joined) {
    event.outcome = std::move(*joined);
  } else {
    // Only the error's display text reaches the run loop, because SignalEvent carries a string
    // rather than a SignalError.
    event.outcome = std::unexpected(joined.error().message());
  }
  // Unbounded: never waits. A gone run loop drops the event with its link.
  (void)attempt.events.try_send(std::move(event));
}

void Engine::join_room() {
  // Returns without setting joining or spawning anything when the room is inactive or there is no
  // display name, signal URL or room. For example, an empty display_name makes the call do
  // nothing.
  if (!room_active || display_name.empty() || signal_url.empty() || !room) return;
  joining = true;
  // Every value is copied into the attempt here, so the spawned task never reads the engine. The
  // epoch copied below lets the run loop recognise a stale outcome.
  JoinAttempt attempt(*room, links.signal_event_tx);
  attempt.signal_url = signal_url;
  attempt.display_name = display_name;
  attempt.password = password;
  attempt.session_id = session_id;
  attempt.resume_token = resume_token;
  attempt.width = width;
  attempt.height = height;
  attempt.fps = fps;
  attempt.epoch = epoch;
  attempt.scheduler = scheduler;
  attempt.connect = services.connect;
  // Reading the system's certificate store is file work: the pool's.
  attempt.connect.blocking = blocking;
  attempt.writer = services.writer;
  const std::string address = signal::redacted_address(signal_url);
  emit(EngineEvent::Log{fmt::format("connecting {} room {}", address, *room)});
  base::log::info(kSignalingTarget, "join_room {} {} epoch={}", address, *room, epoch);
  // Nothing waits for or cancels the attempt: a stale one runs to its end
  // and the run loop discards its event by the epoch.
  boost::asio::co_spawn(executor, connect_signaling(std::move(attempt)), boost::asio::detached);
}

// Drops both signaling ends and the self id. Only viewers that are not connected are removed, so
// connected peer connections outlive the link.
boost::asio::awaitable<void> Engine::reset_link() {
  signal_tx.reset();
  signal_rx.reset();
  self_id.reset();

  std::vector<core::PeerId> removed;
  for (const auto& id : viewers.ids()) {
    if (!viewers.is_connected(id)) removed.push_back(id);
  }
  for (const auto& id : removed) {
    abr.remove_peer(id);
    viewers.forget_ice_restart(id);
    co_await viewers.remove(id);
  }
  if (!removed.empty()) peers_snapshot();
  // With no viewer left, the ABR is rebuilt around its old ceiling and the target bitrate restarts
  // from the new ABR's current value.
  if (viewers.ids().empty()) {
    abr = Abr(abr.max_kbps);
    target_kbps = abr.current_kbps;
  }
  // PeerLeft events go out only after every removal and the snapshot are done.
  for (auto& id : removed) emit(EngineEvent::PeerLeft{std::move(id)});
  emit(EngineEvent::Viewers{connected_viewers()});
}

boost::asio::awaitable<EngineResult> Engine::on_welcome(core::PeerId peer_id, std::vector<core::PeerInfo> members,
                                                        std::vector<core::IceServer> ice, core::RoomCode welcome_room,
                                                        core::Role role) {
  // A non-host role fails the run before any engine state is touched.
  if (role != core::Role::Host) {
    co_return std::unexpected(
        EngineError(fmt::format("signaling assigned {}; desktop publishes as host", core::role_debug_name(role))));
  }
  self_id = peer_id;
  ice_servers = std::move(ice);
  reconnect_backoff = kInitialBackoff;
  signal_state = SignalState::Joined;

  const std::string ice_summary = ice_server_summary(ice_servers);
  const std::string nat_text = nat ? nat->summary(host_network.lan) : std::string("udp=?");
  emit(EngineEvent::Log{fmt::format("ice stun {} {}", nat_text, ice_summary)});
  telemetry("ice", "ice:stun", fmt::format("{} {}", nat_text, ice_summary));

  // The first welcome of the session, also when earlier attempts failed:
  // only this one tells the window that the room is live.
  if (!welcomed) {
    welcomed = true;
    // An unknown NAT state counts as unreachable, as does a probe that found no public address.
    const bool reachable = nat && nat->public_addr.has_value();
    emit(EngineEvent::Joined{.self_id = peer_id,
                             .encoder = fmt::format("{} {}", encoder_name(), media::name(codec)),
                             .capture = std::string(media::name(probe.capture)),
                             .resume_token = resume_token.value_or(""),
                             .epoch = epoch,
                             .room = welcome_room,
                             .hardware_encoder = hardware_encoder(),
                             .reachable = reachable});
    if (!reachable) telemetry("ice", "ice:blocked", nat_text);
  }

  // Viewers missing from the welcome's member list are removed before the members are joined.
  std::vector<core::PeerId> stale;
  for (const auto& id : viewers.ids()) {
    if (std::ranges::none_of(members, [&](const core::PeerInfo& m) { return m.id == id; })) stale.push_back(id);
  }
  for (auto& id : stale) {
    abr.remove_peer(id);
    viewers.forget_ice_restart(id);
    co_await viewers.remove(id);
    emit(EngineEvent::PeerLeft{std::move(id)});
  }
  if (!stale.empty()) peers_snapshot();

  for (auto& member : members) {
    // The first member that fails to join ends the welcome with its error: later members are not
    // joined, and no Viewers event is sent.
    auto joined = co_await viewers.on_peer_joined(*this, std::move(member));
    if (!joined) co_return joined;
  }
  // Rebalancing runs only when a stale viewer was removed.
  if (!stale.empty()) co_await media.rebalance_viewers(*this);
  emit(EngineEvent::Viewers{connected_viewers()});
  co_return EngineResult{};
}

}  // namespace velto::rtc::engine
