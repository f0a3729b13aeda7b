/*
 * Runs the engine's loop and the timing and naming helpers it needs. Each turn rebuilds ten
 * sources over the command channel, the loop's inbox, the signaling link and two deadlines, and
 * lets fair_select take one ready item. It dispatches that item to the engine itself, to ViewerSet
 * or to MediaControl, then yields the executor once. The flush and housekeeping deadlines are
 * worked out again every turn from state the handlers change, and stored arm times keep them from
 * sliding later. Shutdown hangs up, drains hints and waits for the goodbye before returning.
 */
#include "rtc/engine/engine.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "core/links.hpp"
#include "rtc/engine/emit.hpp"

namespace velto::rtc::engine {

namespace {

// SvtAv1 counts as software here next to OpenH264. An empty backend equals neither, so it counts
// as not software, and the log and hardware_encoder() report hw=true for it.
bool is_software_h264(std::optional<media::EncoderBackend> backend) {
  return backend == media::EncoderBackend::SvtAv1 || backend == media::EncoderBackend::OpenH264;
}

// Gives "none" when the probe has no H.264 encoder.
std::string_view encoder_text(std::optional<media::EncoderBackend> backend) {
  return backend ? media::name(*backend) : std::string_view("none");
}

// "media probe encoder=... codec=... available=[H264, Av1] capture=... hw=... gpu=... [\"note\", ...]"
std::string probe_log_line(const media::MediaProbe& probe) {
  // Joins the available codecs with ", " and no trailing separator; an empty list gives "[]".
  std::string available;
  for (const auto codec : probe.available) {
    if (!available.empty()) available += ", ";
    available += media::debug_name(codec);
  }
  std::string notes;
  for (const auto& note : probe.notes) {
    if (!notes.empty()) notes += ", ";
    notes += base::debug_quoted(note);
  }
  const auto h264 = probe.encoder(media::VideoCodec::H264);
  // hw is the negation of is_software_h264 for the H.264 encoder, so an absent encoder logs
  // hw=true.
  return fmt::format("media probe encoder={} codec={} available=[{}] capture={} hw={} gpu={} [{}]", encoder_text(h264),
                     media::name(probe.codec), available, media::name(probe.capture), !is_software_h264(h264),
                     media::name(probe.gpu), notes);
}

std::shared_ptr<webrtc::net::Scheduler> make_scheduler(const EngineServices& services,
                                                       const boost::asio::any_io_executor& executor) {
  // A scheduler factory in the services takes precedence; without one, timers run on the asio
  // scheduler of the engine executor.
  if (services.make_scheduler) return services.make_scheduler(executor);
  return webrtc::net::asio_scheduler(executor);
}

}  // namespace

// Builds the channel set from the event sender and delegates to the constructor below.
Engine::Engine(EngineServices services, boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
               EventSender events)
    : Engine(std::move(services), std::move(executor), std::move(blocking), make_engine_channels(std::move(events))) {}

// Members initialise in declaration order, which this relies on. The scheduler is built from the
// already-initialised services and executor, and the clock and obs take it. viewers and media
// dereference service pointers, so both must be set.
Engine::Engine(EngineServices services_in, boost::asio::any_io_executor executor_in,
               boost::asio::any_io_executor blocking_in, EngineChannels channels)
    : services(std::move(services_in)),
      executor(std::move(executor_in)),
      blocking(std::move(blocking_in)),
      scheduler(make_scheduler(services, executor)),
      clock(scheduler),
      links(std::move(channels.links)),
      inbox(std::move(channels.receivers)),
      viewers(*services.viewers),
      media(*services.media),
      ice_servers(core::default_ice_servers()),
      obs(clock),
      probe(services.probe),
      random_(base::random_u64()) {}

void Engine::emit(EngineEvent event) { engine::emit(links.events, std::move(event)); }

void Engine::refuse_viewer(const core::PeerInfo& peer) {
  // add() yields a total only when a warning is due; the telemetry row is recorded on every
  // refusal.
  if (auto total = refused_viewers_.add()) {
    base::log::warn(kEngineTarget, "viewer {} refused: the share holds {} viewers already (refused={})",
                    base::debug_quoted(base::clipped(peer.id)), kMaxViewers, *total);
  }
  telemetry("viewer_limit", "viewer_limit", fmt::format("{} limit={}", base::clip(peer.id), kMaxViewers));
}

std::uint64_t Engine::connected_viewers() const {
  std::uint64_t count = 0;
  // Walks every id and asks each for its state, so the cost grows with the viewer count.
  for (const auto& id : viewers.ids()) {
    if (viewers.is_connected(id)) ++count;
  }
  return count;
}

void Engine::drain_hints() {
  // Each loop stops at the first failed try_recv, whether the channel is empty or closed.
  while (inbox.hints.try_recv()) {
  }
  while (inbox.states.try_recv()) {
  }
}

std::string_view Engine::encoder_name() const {
  // A forced software encode reports SvtAv1 whatever the probe found.
  if (force_software) return media::name(media::EncoderBackend::SvtAv1);
  return encoder_text(probe.encoder(media::VideoCodec::H264));
}

bool Engine::hardware_encoder() const {
  return !force_software && !is_software_h264(probe.encoder(media::VideoCodec::H264));
}

std::optional<TimePoint> Engine::flush_deadline() {
  // There is no flush without an open writer, and none when nothing is waiting. soon means
  // priority rows are queued, or drops are counted while no merged rows remain to carry them.
  const bool link = signal_tx && !signal_tx->is_closed();
  const bool soon = !obs.priority.empty() || (obs.dropped != 0 && obs.merged.empty());
  if (!link || (!soon && !obs.merge_deadline)) {
    flush_armed_at_.reset();
    return std::nullopt;
  }
  // Counted from when rows were first left waiting, so that a stream of
  // other events does not push the flush back.
  if (!flush_armed_at_) flush_armed_at_ = now();
  const TimePoint one_second = *flush_armed_at_ + kFlushDelay;
  if (soon) return one_second;
  return std::max(*obs.merge_deadline, one_second);
}

std::optional<TimePoint> Engine::housekeeping_deadline() {
  std::optional<TimePoint> earliest;
  // Keeps the earliest of up to three candidate instants; with none, the deadline source never
  // fires.
  const auto consider = [&](TimePoint t) { earliest = earliest ? std::min(*earliest, t) : t; };

  // The ABR hold timer arms only when the target differs from the applied rate and this hold
  // instant was not handled yet. It also needs no connected viewer to be key-only.
  if (abr.hold_since && abr.target() != abr.applied_kbps && hold_handled_for_ != abr.hold_since &&
      !viewers.any_connected_key_only()) {
    consider(*abr.hold_since + Abr::kHold);
  }
  if (signal_state != SignalState::Off && !signal_rx && !joining && room_active) {
    // The rejoin time is fixed once per lapse at now plus the backoff, so later turns do not push
    // it back. It is cleared whenever the conditions lapse.
    if (!rejoin_due_) rejoin_due_ = now() + reconnect_backoff;
    consider(*rejoin_due_);
  } else {
    rejoin_due_.reset();
  }
  if (nat && nat->mapping) consider(nat->renew_at);
  return earliest;
}

boost::asio::awaitable<void> Engine::housekeeping() {
  const TimePoint t = now();
  // Marking the hold instant as handled stops housekeeping_deadline from arming it again until abr
  // sets a new hold.
  if (abr.hold_since && t >= *abr.hold_since + Abr::kHold) hold_handled_for_ = abr.hold_since;
  if (rejoin_due_ && t >= *rejoin_due_) {
    rejoin_due_.reset();
    // These conditions are checked again, because the state can change between the deadline and
    // this turn. A rejoin also needs a display name and a signaling URL.
    if (signal_state != SignalState::Off && !signal_rx && !joining && room_active && !display_name.empty() &&
        !signal_url.empty()) {
      co_await rejoin();
    }
  }
  // Viewer rebalancing and the lease renewal run on every housekeeping wake, whichever deadline
  // caused it.
  co_await media.rebalance_viewers(*this);
  co_await renew_nat_lease();
}

boost::asio::awaitable<void> Engine::run(CommandReceiver commands) {
  // Logged once per run, before the first event.
  emit(EngineEvent::Log{probe_log_line(probe)});
  for (;;) {
    // The sources are rebuilt every turn so the deadlines reflect what the last handler changed.
    ChannelSource<EngineCommand> command_source(&commands);
    ChannelSource<CaptureResult> capture_source(&inbox.captures);
    ChannelSource<SignalEvent> signal_event_source(&inbox.signal_events);
    ServerSource server_source(signal_rx, viewers, kMaxViewers);
    DeadlineSource flush_source(*scheduler, flush_deadline());
    DeadlineSource housekeeping_source(*scheduler, housekeeping_deadline());
    ChannelSource<PeerHint> hint_source(&inbox.hints);
    ChannelSource<PipelineReport> report_source(&inbox.reports);
    ChannelSource<LocalCandidate> candidate_source(&inbox.candidates);
    ChannelSource<PeerStateHint> state_source(&inbox.states);
    auto won =
        co_await fair_select(random_, command_source, capture_source, signal_event_source, server_source, flush_source,
                             housekeeping_source, hint_source, report_source, candidate_source, state_source);
    // The indices follow the argument order of fair_select above.
    switch (won.index()) {
      case 0: {
        auto& command = std::get<0>(won);
        // Every command sender is gone: leave without hanging up.
        if (!command) co_return;
        if (command->is<EngineCommand::Shutdown>()) {
          co_await hang_up();
          drain_hints();
          // The runtime stops with the loop: the goodbye must be out first.
          co_await wait_for_goodbye();
          co_return;
        }
        // Read before the command is moved into the handler.
        const bool stop = command->is<EngineCommand::Stop>();
        auto result = co_await handle_command(std::move(*command));
        // The event carries only the outermost text of the error.
        if (!result) emit(EngineEvent::Error{result.error().text()});
        if (stop) drain_hints();
        break;
      }
      case 1:
        // An empty value means the channel has ended, and it is skipped.
        if (auto& result = std::get<1>(won)) co_await media.on_capture_result(*this, std::move(*result));
        break;
      case 2:
        if (auto& event = std::get<2>(won)) co_await on_signal_event(std::move(*event));
        break;
      case 3: {
        auto& item = std::get<3>(won);
        // The server source yields a message, a queued join admitted under kMaxViewers, a refused
        // join, or the end of the link.
        if (auto* message = std::get_if<core::ServerMsg>(&item)) {
          co_await viewers.on_server_msg(*this, std::move(*message));
        } else if (auto* queued = std::get_if<QueuedJoin>(&item)) {
          core::ServerMsg joined = core::ServerMsg::PeerJoined{std::move(queued->peer)};
          co_await viewers.on_server_msg(*this, std::move(joined));
        } else if (const auto* refused = std::get_if<RefusedJoin>(&item)) {
          refuse_viewer(refused->peer);
        } else {
          co_await on_link_end();
        }
        break;
      }
      case 4:
        // Cleared before flushing, so the next wait for rows counts from when rows are next left
        // waiting.
        flush_armed_at_.reset();
        flush_telemetry(false);
        break;
      case 5: co_await housekeeping(); break;
      case 6:
        if (auto& hint = std::get<6>(won)) co_await media.on_peer_feedback(*this, std::move(*hint));
        break;
      case 7:
        if (auto& report = std::get<7>(won)) co_await media.on_pipeline_report(*this, std::move(*report));
        break;
      case 8:
        if (auto& candidate = std::get<8>(won)) co_await viewers.on_local_candidate(*this, std::move(*candidate));
        break;
      case 9:
        if (auto& state = std::get<9>(won)) co_await viewers.on_peer_state(*this, std::move(*state));
        break;
    }
    // A handler that never had to wait still leaves the runtime a turn: the
    // signaling reader and writer and the media tasks run between two events.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
}

}  // namespace velto::rtc::engine
