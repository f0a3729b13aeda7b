/*
 * Builds telemetry rows and moves them into the signaling outbox without waiting.
 * Engine::telemetry cleans the detail, queues the row in the engine's obs queue and flushes at
 * once, urgently for failure codes. flush_obs sends the priority rows, then an eviction report,
 * then the merged rows only when they are due. While no link is up, Engine::flush_telemetry does
 * nothing, so rows wait in the queue for the next link.
 */
#include "rtc/engine/telemetry.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

namespace {

// Only a code point that decoded as valid is tested here, so an ill-formed byte is never removed.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> clean_telemetry_detail(std::string_view detail) {
  std::string out;
  std::size_t kept = 0;
  // The cap counts kept characters, not bytes: removed controls do not use it up, and a multi-byte
  // character counts once.
  while (!detail.empty() && kept < kDetailChars) {
    const auto decoded = base::decode_utf8(detail);
    if (!(decoded.valid && is_control(decoded.code_point))) {
      out.append(detail.substr(0, decoded.length));
      ++kept;
    }
    detail.remove_prefix(decoded.length);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_urgent_code(std::string_view code) {
  return (code.size() >= 5 && code.ends_with("_fail")) || code == "live_end" || code == "no_frame";
}

core::ClientMsg telemetry_row(std::string_view session, std::string_view code, std::string_view fingerprint,
                              std::optional<std::string> msg) {
  return core::ClientMsg::Obs{.session = std::string(session),
                              .event = std::string(code),
                              .fingerprint = std::string(fingerprint),
                              .msg = std::move(msg),
                              .release = std::string(kRelease),
                              .os = std::string(kOs)};
}

void flush_obs(core::ObsQueue& obs, SignalOutbox& link, std::string_view session,
               std::chrono::steady_clock::time_point now, bool urgent) {
  // Taken before the drain, so a flush that has just emptied the priority rows still sends the
  // eviction report behind them.
  const bool priority_waiting = !obs.priority.empty();
  while (!obs.priority.empty()) {
    if (!link.try_send(obs.priority.front())) return;
    obs.priority.pop_front();
  }

  const bool due = urgent || (obs.merge_deadline && now >= *obs.merge_deadline);
  if (obs.dropped != 0 && (priority_waiting || due || obs.merged.empty())) {
    auto report = telemetry_row(session, "obs_back", "obs_back", fmt::format("evicted={} queue_limit", obs.dropped));
    if (!link.try_send(std::move(report))) return;
    obs.dropped = 0;
  }
  if (!due) return;

  // The merged rows wait unless they all fit with a margin: 3 merged rows need 7 free slots, and
  // free_slots is none while the outbox holds a backlog.
  if (link.free_slots() < obs.merged.size() + 4) return;
  while (auto row = obs.peek_merged()) {
    if (!link.try_send(std::move(*row))) return;
    obs.merged.pop_front();
    if (obs.merged.empty()) obs.merge_deadline.reset();
  }
}

void Engine::telemetry(std::string_view code, std::string_view fingerprint, std::string_view detail) {
  // Without a session id the row is not queued at all, not just held back.
  if (session_id.empty()) return;
  obs.push(telemetry_row(session_id, code, fingerprint, clean_telemetry_detail(detail)));
  flush_telemetry(is_urgent_code(code));
}

void Engine::flush_telemetry(bool urgent) {
  if (!signal_tx) return;
  flush_obs(obs, *signal_tx, session_id, now(), urgent);
}

}  // namespace velto::rtc::engine
