#pragma once
// The adaptive bitrate of one live session. One encoder serves every viewer,
// so the bitrate follows the worst viewer's cap, within a floor and the
// host's ceiling, and moves by a step at most once per hold period unless it
// jumps back to the ceiling. Plain state and rules: the caller passes the
// time in and applies what the rules decide.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/id.hpp"

namespace velto::rtc {

class Abr {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::uint32_t kMinKbps = 2500;
  static constexpr std::uint32_t kMaxKbps = 50000;
  // A step holds the bitrate for this long before the next step.
  static constexpr std::chrono::seconds kHold{12};
  // Loss in 1/256 units above this (about 9.8 %) caps the viewer.
  static constexpr std::uint8_t kHeavyLoss = 25;
  // A capped viewer's cap climbs by this much with every light report.
  static constexpr std::uint32_t kRecoveryKbps = 1500;

  // A bitrate for the encoder, and whether reaching it may restart the encoder.
  struct Decision {
    std::uint32_t kbps = 0;
    bool restart_allowed = false;
    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // Ceiling, current and applied bitrate all `start_kbps` clamped to
  // [kMinKbps, kMaxKbps]; no caps, no hold.
  explicit Abr(std::uint32_t start_kbps);

  // max(ceiling / 4, kMinKbps).
  std::uint32_t floor_kbps() const;

  // Heavy loss caps the viewer at 70 % of the current bitrate (not of its
  // previous cap); light loss lets a cap below the ceiling climb back.
  void on_loss(core::PeerId peer, std::uint8_t loss);
  void remove_peer(std::string_view peer);
  // The smallest cap, or the ceiling without caps, within [floor, ceiling].
  std::uint32_t target() const;

  // Moves the current bitrate to the target when the hold is over and the
  // change is worth it (at least 1500 kbps or a quarter of the current one).
  // Restarting is allowed only for a bitrate below the applied one.
  std::optional<Decision> step(TimePoint now);
  // Back to the ceiling at once, ending the hold; never a restart.
  std::optional<Decision> jump_to_ceiling();

  std::optional<TimePoint> hold_since;
  std::map<core::PeerId, std::uint32_t, std::less<>> caps;
  std::uint32_t max_kbps;
  std::uint32_t current_kbps;
  std::uint32_t applied_kbps;  // last given to a running encoder or used by a pipeline start
};

}  // namespace velto::rtc
