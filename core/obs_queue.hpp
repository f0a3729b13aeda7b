#pragma once
// The engine's telemetry queue: rows that matter go into a small ring in
// arrival order; repeats of the other rows fold into one entry with a count.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "core/client_msg.hpp"

namespace velto::core {

// Whether a telemetry row must reach the server soon and on its own. `key` is
// the row's fingerprint when it has one, else its event (obs_key).
bool is_priority_obs(std::string_view event, std::string_view key);

// The fingerprint when present, else the event.
std::string_view obs_key(const ClientMsg::Obs& row);

// A distinct ordinary row and how many times it arrived.
struct MergedObs {
  ClientMsg msg;
  std::uint32_t count = 1;

  friend bool operator==(const MergedObs&, const MergedObs&) = default;
};

// Used on the engine thread only. The engine's flush works on the fields
// directly: it takes rows from the front of `priority`, pops the front of
// `merged` once the copy from peek_merged() was accepted (clearing
// `merge_deadline` when `merged` becomes empty), and reports and resets
// `dropped`.
class ObsQueue {
 public:
  static constexpr std::size_t kPriorityCapacity = 32;
  static constexpr std::size_t kMergedCapacity = 12;
  static constexpr std::chrono::seconds kMergeDelay{300};
  static constexpr std::size_t kMergedMsgChars = 700;

  explicit ObsQueue(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  // Keeps only ClientMsg::Obs. A full ring drops its oldest row; a full
  // merged list drops its oldest entry with all its repeats. Either loss adds
  // to `dropped`.
  void push(ClientMsg msg);

  // A copy of the oldest merged row; with two or more repeats its msg becomes
  // "n={count} {msg}", cut to 700 characters. The entry stays.
  std::optional<ClientMsg> peek_merged() const;

  // Oldest first, never more than kPriorityCapacity.
  std::deque<ClientMsg> priority;
  // In order of first arrival, never more than kMergedCapacity.
  std::deque<MergedObs> merged;
  // Set exactly while merged rows wait.
  std::optional<std::chrono::steady_clock::time_point> merge_deadline;
  // Rows lost to eviction since last reported; stops at the maximum.
  std::uint32_t dropped = 0;

  friend bool operator==(const ObsQueue& a, const ObsQueue& b) {
    return a.priority == b.priority && a.merged == b.merged && a.merge_deadline == b.merge_deadline &&
           a.dropped == b.dropped;
  }

 private:
  const base::Clock* clock_;
};

}  // namespace velto::core
