// The engine-event pump: every 32 ms the view takes every event the engine
// sent since the last tick and applies them in order.

#include <algorithm>
#include <type_traits>

#include "app/ui/mod.hpp"
#include "base/log.hpp"
#include "core/links.hpp"

namespace velto::ui {
namespace {

namespace engine = rtc::engine;

constexpr float kJoinTone[] = {740.0f, 980.0f, 0.09f};
constexpr float kLeaveTone[] = {560.0f, 280.0f, 0.11f};

std::uint64_t unix_seconds(const base::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 1 ? 1 : static_cast<std::uint64_t>(s);
}

template <typename Rows>
void erase_rows(Rows& rows, std::string_view id) {
  std::erase_if(rows, [&](const core::PeerInfo& p) { return p.id == id; });
}

}  // namespace

bool Host::pump_once() {
  bool took = false;
  for (;;) {
    auto event = event_rx.try_recv();
    if (!event) break;
    took = true;
    apply_event(std::move(*event));
  }
  if (!engine_gone_ && event_rx.is_closed()) {
    // The engine thread ended (a failure it could not survive): a share the
    // window still showed live is over, and none can start again.
    engine_gone_ = true;
    base::log::error(kTarget, "the engine has ended; sharing is no longer possible");
    reset_live();
    error_text = std::string(kEngineGoneText);
    took = true;
  }
  bool changed = false;
  const bool ready = services_.staged_update_is_newer && services_.staged_update_is_newer();
  if (ready != update_ready) {
    update_ready = ready;
    changed = true;
  }
  return took || changed;
}

void Host::apply_event(engine::EngineEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, engine::EngineEvent::Starting>) {
          if (!share_wanted || stops_unanswered_ > 0) return;
          epoch = e.epoch;
          room = e.room;
          link = core::viewer_link(signal_server_url, e.room);
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Joined>) {
          if (!share_wanted || stops_unanswered_ > 0 || (epoch != 0 && epoch != e.epoch)) return;
          epoch = e.epoch;
          room = e.room;
          link = core::viewer_link(signal_server_url, e.room);
          resume_token = e.resume_token;
          preview_url.reset();
          live = true;
          starting = false;
          error_text.reset();
          // A re-join within the session keeps the first time.
          if (!live_since) live_since = unix_seconds(*services_.clock);
          update_presence();
          if (!e.reachable) nat_problem = true;
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::PeerJoined>) {
          const core::PeerInfo& peer = e.peer;
          if (peer.role == core::Role::Host) return;
          // The same client text (long enough to mean one browser) under a
          // new id is an earlier connection of the same viewer.
          if (peer.client && peer.client->size() >= 8) {
            std::vector<std::string> earlier;
            for (const auto& row : viewer_rows) {
              if (row.client == peer.client && row.id != peer.id) earlier.push_back(row.id);
            }
            for (const auto& id : earlier) {
              connected_viewers.erase(id);
              isolated_viewers.erase(id);
              erase_rows(viewer_rows, id);
            }
          }
          if (std::any_of(viewer_rows.begin(), viewer_rows.end(), [&](const auto& r) { return r.id == peer.id; })) {
            return;
          }
          viewer_rows.push_back(peer);
          play_tone(kJoinTone[0], kJoinTone[1], kJoinTone[2]);
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::PeerLeft>) {
          const bool was_connected = connected_viewers.erase(e.peer_id) > 0;
          erase_rows(viewer_rows, e.peer_id);
          isolated_viewers.erase(e.peer_id);
          if (was_connected) play_tone(kLeaveTone[0], kLeaveTone[1], kLeaveTone[2]);
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Viewers>) {
          viewer_count = e.count;
          if (e.count == 0) isolated_viewers.clear();
          update_presence();
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Connection>) {
          switch (e.state) {
            case engine::ConnectionState::Connected: connected_viewers.insert(e.peer_id); break;
            case engine::ConnectionState::Disconnected:
            case engine::ConnectionState::Failed:
            case engine::ConnectionState::Closed: connected_viewers.erase(e.peer_id); break;
            case engine::ConnectionState::New:
            case engine::ConnectionState::Connecting: break;
          }
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::PeerIsolated>) {
          if (e.isolated) {
            isolated_viewers.insert(e.peer_id);
          } else {
            isolated_viewers.erase(e.peer_id);
          }
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Nat>) {
          if (session_active()) nat_problem = !e.reachable;
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Log>) {
          base::log::info(kTarget, "{}", e.text);
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Error>) {
          base::log::error(kTarget, "{}", e.text);
          error_text = truncate_error_text(e.text);
          if (!live && (share_wanted || starting || room)) {
            reset_live();
            send_stop();
          }
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::CaptureGap>) {
          // A loss reported after the share ended tells the host nothing.
          auto notice = window_gap_notice(e.gap);
          if (!notice || session_active()) capture_notice = std::move(notice);
        } else if constexpr (std::is_same_v<E, engine::EngineEvent::Ended>) {
          // The engine answers every stop with Ended, also the stop that
          // follows an error while starting. The view reset itself when it
          // sent that stop: applying the answer would clear the error at
          // once (the notice would never show), or end a share the host
          // started again in the meantime.
          if (stops_unanswered_ > 0) {
            --stops_unanswered_;
            return;
          }
          if (epoch != 0 && epoch != e.epoch) return;
          if (!session_active()) return;
          error_text.reset();
          reset_live();
        }
        // Audio, Stats and Bitrate are not shown.
      },
      event.value);
}

void pump_engine_events(std::weak_ptr<Host> host, kit::UiExecutor& executor) {
  executor.call_after(kPumpPeriod, [host, &executor] {
    if (auto h = host.lock()) {
      if (h->pump_once()) h->notify();
    }
    pump_engine_events(host, executor);
  });
}

}  // namespace velto::ui
