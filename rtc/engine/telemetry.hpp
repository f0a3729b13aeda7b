#pragma once
// The rules of the engine's telemetry rows, as plain functions: cleaning a
// detail, which codes are urgent, and one flush of the queue into the
// signaling writer's channel. None of them waits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "core/client_msg.hpp"
#include "core/obs_queue.hpp"
#include "rtc/engine/signal_outbox.hpp"

namespace velto::rtc::engine {

inline constexpr std::size_t kDetailChars = 700;

// The detail without control characters (U+0000..U+001F, U+007F..U+009F,
// removed, not counted) and cut to its first 700 remaining characters; none
// when nothing is left. An ill-formed byte counts as one character and is
// kept as it is (the writer repairs it).
std::optional<std::string> clean_telemetry_detail(std::string_view detail);

// Codes that flush at once: any code of at least 5 bytes ending in "_fail",
// "live_end" and "no_frame" (byte for byte).
bool is_urgent_code(std::string_view code);

// One row as the engine sends it.
core::ClientMsg telemetry_row(std::string_view session, std::string_view code, std::string_view fingerprint,
                              std::optional<std::string> msg);

// Moves queued rows into `link` without waiting: the priority rows oldest
// first, then the eviction report, then, when the flush is due (`urgent`, or
// the merge deadline has passed at `now`) and the channel has room for all
// of them plus 4, the merged rows. Stops at the first row the channel does
// not take; that row and those behind it stay queued.
void flush_obs(core::ObsQueue& obs, SignalOutbox& link, std::string_view session,
               std::chrono::steady_clock::time_point now, bool urgent);

}  // namespace velto::rtc::engine
