// Keeping the room while the signaling connection fails: the outcome of each
// connect attempt, the end of the link, the rejoin and its backoff; and the
// router lease, the other thing the housekeeping timer keeps alive.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/net/port_mapping.hpp"

namespace velto::rtc::engine {

void Engine::grow_backoff() {
  reconnect_backoff = reconnect_backoff >= kInitialBackoff
                          ? std::min<std::chrono::nanoseconds>(reconnect_backoff * 2, kMaxBackoff)
                          : std::chrono::nanoseconds(kInitialBackoff);
}

boost::asio::awaitable<void> Engine::on_signal_event(SignalEvent event) {
  // A stale or stopped session's attempt only closes the link it carries.
  if (event.epoch != epoch) co_return;
  joining = false;
  if (signal_state == SignalState::Off) co_return;

  if (!event.outcome) {
    signal_state = SignalState::Reconnecting;
    grow_backoff();
    telemetry("signal_fail", "signal_fail:connect", event.outcome.error());
    // The window only shows that it is connecting: the log says why, once
    // for a run of the same reason.
    auto reason = base::clipped(event.outcome.error());
    if (reason != logged_connect_failure_) {
      base::log::warn(kSignalingTarget, "signaling connect failed: {}", reason);
      logged_connect_failure_ = std::move(reason);
    }
    co_return;
  }

  SignalJoin joined = std::move(*event.outcome);
  auto& welcome = joined.welcome;
  if (welcome.resume && !welcome.resume->empty()) resume_token = welcome.resume;
  signal_tx.emplace(std::move(joined.link.tx), std::move(joined.link.writer_done));
  signal_rx = std::move(joined.link.rx);
  // A welcome resets the backoff; remember what it was, so that a link that
  // dies at once does not turn the reconnects into a tight loop.
  backoff_before_welcome_ = reconnect_backoff;
  auto accepted = co_await on_welcome(std::move(welcome.peer_id), std::move(welcome.peers),
                                      std::move(welcome.ice.ice_servers), welcome.room, welcome.role);
  if (!accepted) {
    signal_tx.reset();
    signal_rx.reset();
    emit(EngineEvent::Log{fmt::format("welcome rejected ({}); retrying", base::clip(accepted.error().text()))});
    signal_state = SignalState::Reconnecting;
    grow_backoff();
    telemetry("signal_fail", "signal_fail:welcome", accepted.error().text());
    co_return;
  }
  link_since_ = now();
  logged_connect_failure_.reset();
  flush_telemetry(true);
  telemetry("signal_ok", "signal_ok", "");
}

boost::asio::awaitable<void> Engine::on_link_end() {
  signal_rx.reset();
  signal_tx.reset();
  if (signal_state == SignalState::Off) co_return;
  signal_state = SignalState::Reconnecting;
  joining = false;
  emit(EngineEvent::Log{"signaling dropped; reconnecting same room"});
  telemetry("signal_fail", "signal_fail:drop", "signaling dropped");

  // A link that lived less than the backoff (a server that takes the hello
  // and drops at once) waits like a failed connect, from the backoff the
  // welcome had reset; the housekeeping timer rejoins then.
  if (link_since_ && now() - *link_since_ < reconnect_backoff) {
    link_since_.reset();
    reconnect_backoff = backoff_before_welcome_;
    grow_backoff();
    co_return;
  }
  link_since_.reset();
  co_await rejoin();
}

boost::asio::awaitable<void> Engine::rejoin() {
  co_await reset_link();
  join_room();
  if (viewers.ids().empty()) drain_hints();
}

boost::asio::awaitable<void> Engine::renew_nat_lease() {
  if (!nat || !nat->mapping || now() < nat->renew_at) co_return;
  auto renewed = co_await rtc::net::renew_port_mapping(*nat->mapping);
  // The loop serves nothing else while the router answers, so `nat` is
  // still the state that was renewed.
  nat->renew_at = now() + kMappingRenewInterval;
  if (renewed) {
    base::log::info(kTransportTarget, "nat lease renewed");
  } else {
    base::log::warn(kTransportTarget, "nat lease renew failed");
    telemetry("ice_fail", "ice_fail:nat_renew", nat->summary(host_network.lan));
  }
}

}  // namespace velto::rtc::engine
