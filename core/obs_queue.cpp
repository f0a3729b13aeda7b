/*
 * Sorts telemetry rows from push into two queues that the engine's flush drains. Rows that
 * is_priority_obs selects join a bounded ring in arrival order. Other rows either fold into the
 * merged entry with the same event and fingerprint or open a new one, starting merge_deadline if
 * none is running. Evictions from either queue add to a saturating dropped counter.
 */
#include "core/obs_queue.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 13> kPriorityEvents = {
    "boot",       "probe",       "live_end",    "no_frame",    "signal_ok",    "encode_ok",     "live_start",
    "encode_end", "encode_args", "first_frame", "viewer_join", "encode_stall", "encode_restart"};
constexpr std::array<std::string_view, 6> kPriorityKeyPrefixes = {"ice:restart",  "ice:connected", "ice:need",
                                                                  "encode:apply", "encode_ok:",    "encode_key:sps:"};
constexpr std::array<std::string_view, 5> kPriorityKeys = {"ice:nat", "encode_key", "ice:blocked", "encode_key:nosps",
                                                           "encode_key:bframe"};

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return b > kMax - a ? kMax : a + b;
}

bool same_row(const ClientMsg::Obs& a, const ClientMsg::Obs& b) {
  return a.event == b.event && a.fingerprint == b.fingerprint;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

}  // namespace

bool is_priority_obs(std::string_view event, std::string_view key) {
  // Event names are tested against the event even when a fingerprint exists; the key lists and
  // prefixes see the fingerprint instead.
  if (event.ends_with("_fail") || key.starts_with("ice_fail")) return true;
  if (contains(kPriorityEvents, event) || contains(kPriorityKeys, key)) return true;
  return std::ranges::any_of(kPriorityKeyPrefixes, [key](std::string_view p) { return key.starts_with(p); });
}

std::string_view obs_key(const ClientMsg::Obs& row) {
  return row.fingerprint ? std::string_view(*row.fingerprint) : std::string_view(row.event);
}

void ObsQueue::push(ClientMsg msg) {
  const auto* row = msg.get_if<ClientMsg::Obs>();
  // Other message kinds are discarded without counting as dropped.
  if (row == nullptr) return;

  if (is_priority_obs(row->event, obs_key(*row))) {
    if (priority.size() >= kPriorityCapacity) {
      priority.pop_front();
      dropped = saturating_add(dropped, 1);
    }
    priority.push_back(std::move(msg));
    return;
  }

  const auto found = std::ranges::find_if(merged, [row](const MergedObs& entry) {
    const auto* stored = entry.msg.get_if<ClientMsg::Obs>();
    return stored != nullptr && same_row(*stored, *row);
  });
  if (found != merged.end()) {
    // The newest copy replaces the stored one, but the entry keeps its place, so order stays by
    // first arrival.
    found->msg = std::move(msg);
    found->count = saturating_add(found->count, 1);
    return;
  }

  if (merged.size() >= kMergedCapacity) {
    // An evicted entry counts every repeat it held: a count of 5 adds 5.
    dropped = saturating_add(dropped, merged.front().count);
    merged.pop_front();
  }
  merged.push_back(MergedObs{std::move(msg), 1});
  // Only the first row after the list empties sets the deadline; later rows never extend it.
  if (!merge_deadline) merge_deadline = clock_->now() + kMergeDelay;
}

std::optional<ClientMsg> ObsQueue::peek_merged() const {
  if (merged.empty()) return std::nullopt;
  const auto& entry = merged.front();
  ClientMsg copy = entry.msg;
  if (auto* row = copy.get_if<ClientMsg::Obs>(); row != nullptr && entry.count >= 2) {
    const auto folded = fmt::format("n={} {}", entry.count, row->msg.value_or(""));
    row->msg = std::string(base::utf8_prefix(folded, kMergedMsgChars));
  }
  return copy;
}

}  // namespace velto::core
