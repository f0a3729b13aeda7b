/*
 * Implements the bitrate rules declared in the header. on_loss keeps one cap per peer, target
 * takes the smallest cap bounded by the floor and the ceiling, and step moves current_kbps toward
 * that target under the hold rule. jump_to_ceiling skips the hold and clears it. applied_kbps is
 * only read here, for the restart flag; the caller keeps it up to date.
 */
#include "rtc/abr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto::rtc {

namespace {

// Rounded half away from zero and saturated into u32, as the cap rule asks.
std::uint32_t saturating_round(float value) {
  // The negated comparison sends NaN, zero and negative values to 0.
  if (!(value > 0.0f)) return 0;
  const float rounded = std::round(value);
  // The float literal rounds to 2^32, so this catches every rounded value whose cast to u32 would
  // overflow.
  if (rounded >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  // Unsigned addition wraps, so the sum is smaller than `a` exactly when it overflowed.
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

}  // namespace

Abr::Abr(std::uint32_t start_kbps)
    : max_kbps(std::clamp(start_kbps, kMinKbps, kMaxKbps)), current_kbps(max_kbps), applied_kbps(max_kbps) {}

std::uint32_t Abr::floor_kbps() const { return std::max(max_kbps / 4, kMinKbps); }

void Abr::on_loss(core::PeerId peer, std::uint8_t loss) {
  if (loss > kHeavyLoss) {
    // Example: current 10000 with ceiling 20000 (floor 5000) gives a cap of 7000. A cap never
    // falls below the floor, however often loss repeats.
    const std::uint32_t cap = saturating_round(static_cast<float>(current_kbps) * 0.7f);
    caps.insert_or_assign(std::move(peer), std::clamp(cap, floor_kbps(), max_kbps));
    return;
  }
  const auto found = caps.find(peer);
  // Light loss from an uncapped or fully recovered peer changes nothing and never creates an
  // entry.
  if (found == caps.end() || found->second >= max_kbps) return;
  found->second = std::min(saturating_add(found->second, kRecoveryKbps), max_kbps);
}

void Abr::remove_peer(std::string_view peer) {
  if (const auto found = caps.find(peer); found != caps.end()) caps.erase(found);
}

std::uint32_t Abr::target() const {
  std::uint32_t lowest = max_kbps;
  for (const auto& [peer, cap] : caps) lowest = std::min(lowest, cap);
  return std::clamp(lowest, floor_kbps(), max_kbps);
}

std::optional<Abr::Decision> Abr::step(TimePoint now) {
  if (hold_since && std::chrono::duration_cast<std::chrono::seconds>(now - *hold_since) < kHold) return std::nullopt;
  const std::uint32_t t = target();
  // Keeps the division below from dividing by zero when current_kbps is 0.
  const std::uint32_t c = current_kbps == 0 ? 1 : current_kbps;
  const std::uint32_t d = t > c ? t - c : c - t;
  // Skipped only when the change is both under 1500 kbps and under a quarter. Example: 8000 to
  // 7000 (12.5 %) is skipped, but 4000 to 3000 (exactly 25 %) goes through.
  if (d <= kRecoveryKbps - 1 && static_cast<float>(d) / static_cast<float>(c) < 0.25f) return std::nullopt;
  current_kbps = t;
  hold_since = now;
  return Decision{.kbps = t, .restart_allowed = t < applied_kbps};
}

std::optional<Abr::Decision> Abr::jump_to_ceiling() {
  if (current_kbps >= max_kbps) return std::nullopt;
  current_kbps = max_kbps;
  hold_since.reset();
  return Decision{.kbps = max_kbps, .restart_allowed = false};
}

}  // namespace velto::rtc
