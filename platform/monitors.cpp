/*
 * Picks the monitor MonitorFromRect would name for a rectangle: the one sharing the largest area
 * with it, or, when none shares any, a fallback chosen by MonitorDefault. overlap gives the shared
 * area, and distance2 the squared gap used for the nearest fallback.
 */
#include "platform/monitors.hpp"

#include <algorithm>
#include <limits>

namespace velto::platform {

namespace {

std::int64_t overlap(const Rect& a, const Rect& b) {
  // Widened before subtracting so differences of 32-bit coordinates cannot overflow; zero or
  // negative when the rectangles are apart or only touch.
  const std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  const std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between the two rectangles (0 when they touch or overlap);
// in floating point, as the square of a 32-bit gap may not fit 64 bits.
double distance2(const Rect& a, const Rect& b) {
  auto gap = [](std::int64_t lo1, std::int64_t hi1, std::int64_t lo2, std::int64_t hi2) -> std::int64_t {
    // Here a lies wholly before b: for a = [0, 10) and b = [15, 20) the gap is 5.
    if (hi1 <= lo2) return lo2 - hi1;
    if (hi2 <= lo1) return lo1 - hi2;
    return 0;
  };
  const auto dx = static_cast<double>(gap(a.left, a.right, b.left, b.right));
  const auto dy = static_cast<double>(gap(a.top, a.bottom, b.top, b.bottom));
  return dx * dx + dy * dy;
}

}  // namespace

std::optional<MonitorHandle> monitor_from_rect(const Rect& area, std::span<const MonitorArea> monitors,
                                               MonitorDefault fallback) {
  const MonitorArea* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& m : monitors) {
    // Strictly greater, so a zero overlap never counts and the first of equal overlaps stays
    // chosen.
    if (const auto o = overlap(area, m.rect); o > best_overlap) {
      best = &m;
      best_overlap = o;
    }
  }
  if (best != nullptr) return best->handle;
  switch (fallback) {
    case MonitorDefault::ToNull: return std::nullopt;
    case MonitorDefault::ToPrimary:
      for (const auto& m : monitors) {
        if (m.primary) return m.handle;
      }
      // With no monitor flagged primary, the first listed one is used; an empty list gives none.
      return monitors.empty() ? std::nullopt : std::optional(monitors.front().handle);
    case MonitorDefault::ToNearest: {
      double best_distance = std::numeric_limits<double>::infinity();
      for (const auto& m : monitors) {
        if (const auto d = distance2(area, m.rect); d < best_distance) {
          best = &m;
          best_distance = d;
        }
      }
      return best != nullptr ? std::optional(best->handle) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace velto::platform
