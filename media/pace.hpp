#pragma once
// The frame pacer: between an encoder thread and the engine. Encoders hand
// over access units in bursts and with jitter; the pacer releases them on a
// steady tick of one frame interval and stamps each with the time it stands
// for, so that the engine can turn durations into media timestamps.
//
// A unit waits for its tick at most, never behind another unit: whenever a
// unit goes out, every unit waiting behind it goes out too. Releasing only
// one unit per tick would keep units that once arrived together queued for
// good, a standing delay of whole intervals while the encoder runs at the
// frame rate. The durations stay those of one unit per tick: the ticks that
// the early units stand for count as busy, not as missed, so the media
// timestamps are the same either way; an encoder that runs ahead of the
// frame rate builds no queue, its units still standing for one interval
// each. Nothing is ever dropped: an encoded unit lost would corrupt the
// picture until the next key frame.
//
// Nor does a unit wait for a tick whose phase the units no longer keep. The
// tick is anchored by the first unit, and a slow first key frame (or a unit
// after a gap) would otherwise leave every later unit arriving the same few
// milliseconds before its tick and waiting for it, for the whole share. So
// the units are released at a point that follows where they arrive: the
// tick itself at first, earlier by a lead once two units in a row came more
// than the tolerance ahead of it, later again once two in a row came after
// it or one came on its own tick. A single unit that is early (jitter)
// still waits for that point, and a single late one (a slow encode, even
// one so slow that its tick found nothing) goes at once without moving
// it. A unit that leaves before
// its tick counts that tick as taken, as the units of a burst do, so the
// ticks, and with them every duration and media timestamp, are the same as
// if it had waited: only the moment it leaves changes, and the tick keeps
// to the clock. The lead is at most one interval less the tolerance: no
// unit leaves more than an interval before the coming tick.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "media/video.hpp"

namespace velto::media {

// One frame period: one second over max(fps, 1), in whole nanoseconds.
constexpr std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  return std::chrono::nanoseconds(1'000'000'000LL / std::max<std::uint32_t>(fps, 1));
}
// A unit that arrives no more than this before its tick goes out at once.
constexpr std::chrono::nanoseconds pacer_tolerance(std::uint32_t fps) { return frame_interval(fps) / 4; }

// interval × factor, the largest duration when that does not fit.
constexpr std::chrono::nanoseconds scaled_interval(std::chrono::nanoseconds interval, std::uint64_t factor) {
  using Rep = std::chrono::nanoseconds::rep;
  if (interval.count() > 0 && factor > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / interval.count())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(interval.count() * static_cast<Rep>(factor));
}

// The pacing loop over any input with recv_until(deadline) (a unit, or
// RecvTimeoutError::Timeout / Closed) and any output with a blocking
// send(unit) that hands the unit back when the engine is gone. It returns
// when the input is closed and drained (units still waiting are dropped) or
// when the output is gone (the unit being sent is dropped).
template <typename Input, typename Output>
void pace_units(Input& input, Output& output, const base::Clock& clock, std::uint32_t fps) {
  using std::chrono::nanoseconds;
  using std::chrono::steady_clock;
  const auto interval = frame_interval(fps);
  const auto tolerance = pacer_tolerance(fps);
  steady_clock::time_point next_tick = clock.now() + interval;
  std::deque<AccessUnit> pending;
  std::uint32_t missed = 0;  // empty ticks while idle, folded into the next duration
  bool idle = true;          // the last tick found nothing to forward
  bool seen = false;         // a unit has been received
  bool started = false;      // a unit has been forwarded
  // Units sent out with an earlier one instead of on ticks of their own:
  // that many coming empty ticks are theirs and count as busy.
  std::uint64_t ahead = 0;
  // How long before the tick the units are released (the release point is
  // next_tick - lead); back to 0 whenever a unit comes at or after its tick.
  nanoseconds lead{0};
  // Of the last unit that came on its own: how far ahead of the release
  // point, when that was more than the tolerance (it waited), else 0...
  nanoseconds waited{0};
  // ...and how far ahead of its tick, when it came after the release point,
  // else 0.
  nanoseconds late_lead{0};

  // Always the oldest unit, not necessarily the one that just arrived.
  auto forward = [&]() -> bool {
    AccessUnit unit = std::move(pending.front());
    pending.pop_front();
    const std::uint64_t factor = std::uint64_t{missed} + 1;
    unit.duration =
        scaled_interval(interval, std::min<std::uint64_t>(factor, std::numeric_limits<std::uint32_t>::max()));
    missed = 0;
    started = true;
    return output.send(std::move(unit)).has_value();
  };
  // The oldest unit, then every unit waiting behind it.
  auto forward_all = [&]() -> bool {
    if (!forward()) return false;
    for (; !pending.empty(); ++ahead) {
      if (!forward()) return false;
    }
    return true;
  };
  // Units forwarded before their tick. Within the tolerance of it the tick
  // is theirs and moves on; further ahead it stays where it is and counts
  // as busy when it comes, as for units sent with an earlier one, so that
  // the tick keeps to the clock while units leave ahead of it.
  auto forward_ahead = [&](steady_clock::time_point now) -> bool {
    if (!forward_all()) return false;
    if (next_tick - now <= tolerance) {
      next_tick += interval;
      if (next_tick <= now) next_tick = now + interval;
    } else {
      ++ahead;
    }
    idle = false;
    return true;
  };
  auto tick = [&]() -> bool {
    if (!pending.empty()) {
      if (!forward_all()) return false;
      idle = false;
      return true;
    }
    if (ahead > 0) {
      --ahead;
      idle = false;
      return true;
    }
    if (idle && started && missed < std::numeric_limits<std::uint32_t>::max()) ++missed;
    idle = true;
    // No unit came by its tick: that breaks a run of units ahead of the
    // point or behind it. The point itself stays: a unit late once (a slow
    // encode) says nothing of where the next ones come, and one that does
    // come elsewhere moves the point within two units.
    waited = nanoseconds{0};
    late_lead = nanoseconds{0};
    return true;
  };

  for (;;) {
    auto received = input.recv_until(pending.empty() ? next_tick : next_tick - lead);
    if (received) {
      AccessUnit unit = std::move(*received);
      unit.duration = interval;
      unit.hold = false;
      const bool alone = pending.empty();
      pending.push_back(std::move(unit));
      const auto now = clock.now();
      if (!seen || idle || next_tick <= now) {
        // The first unit, one after an idle tick, or one at or after its
        // tick: it goes at once and is ahead of nothing.
        const bool was_seen = seen;
        const bool was_idle = idle;
        if (!forward_all()) return;
        if (!was_seen) {
          // The first unit anchors the tick.
          next_tick = now + interval;
        } else if (!was_idle) {
          next_tick += interval;
          if (next_tick <= now) next_tick = now + interval;
        }
        // A tick that a unit sent ahead took says nothing of the phase.
        if (!was_seen || was_idle || ahead == 0) {
          waited = nanoseconds{0};
          late_lead = nanoseconds{0};
        }
        // A unit on or after its own tick puts the point back on the tick;
        // the unit after an empty tick does not (see tick()).
        if (!was_seen || (!was_idle && ahead == 0)) lead = nanoseconds{0};
        idle = false;
        seen = true;
        continue;
      }
      const auto release = next_tick - lead;
      if (!alone) {
        // Behind a waiting unit: they leave together, at its release point
        // at the latest.
        waited = nanoseconds{0};
        late_lead = nanoseconds{0};
        if (release - now <= tolerance && !forward_ahead(now)) return;
        idle = false;
        continue;
      }
      if (release < now) {
        // After the release point but before its tick: it goes at once, and
        // the second such unit in a row moves the point to the earlier of
        // the two.
        const auto ahead_of_tick = next_tick - now;
        if (late_lead > nanoseconds{0}) lead = std::max(ahead_of_tick, late_lead);
        late_lead = late_lead > nanoseconds{0} ? nanoseconds{0} : ahead_of_tick;
        waited = nanoseconds{0};
        if (!forward_ahead(now)) return;
        continue;
      }
      late_lead = nanoseconds{0};
      auto early = release - now;
      if (early > tolerance && waited > nanoseconds{0}) {
        // The second unit in a row that far ahead: the units keep an
        // earlier phase than the release point, which moves to it.
        const auto before = lead;
        lead = std::min(lead + std::min(waited, early), interval - tolerance);
        early -= lead - before;
      }
      if (early <= tolerance) {
        waited = nanoseconds{0};
        if (!forward_ahead(now)) return;
        continue;
      }
      // Early: it waits for the release point.
      waited = early;
      idle = false;
      continue;
    }
    if (received.error() == base::RecvTimeoutError::Closed) return;
    if (!pending.empty()) {
      // The waiting unit reached its release point, ahead of the tick.
      const auto now = clock.now();
      if (now < next_tick) {
        if (!forward_ahead(now)) return;
        continue;
      }
    }
    if (!tick()) return;
    next_tick += interval;
    // Held up for several intervals (a full output): take at most 8 overdue
    // ticks as they come, then restart the tick one interval from now.
    const auto now = clock.now();
    for (int late = 0; late < 8 && next_tick <= now; ++late) {
      if (!tick()) return;
      next_tick += interval;
    }
    if (next_tick <= now) next_tick = now + interval;
  }
}

// The pacer as a pipeline starts it: the encoder-to-pacer receiver, the
// pacer-to-engine sender and the pipeline's frame rate.
struct FramePacer {
  base::Receiver<AccessUnit> input;
  base::Sender<AccessUnit> output;
  std::uint32_t fps = 0;

  // The thread body on the real clock; consumes the pacer.
  void run() && {
    base::Receiver<AccessUnit> in = std::move(input);
    base::Sender<AccessUnit> out = std::move(output);
    pace_units(in, out, base::system_clock(), fps);
  }

  // Starts run() on a new detached thread "velto-pacer"; nobody joins it, it ends
  // by itself when its input closes or its output is dropped. Fails with the
  // system's text when the thread cannot be created.
  static std::expected<void, base::Error> spawn(FramePacer pacer);
};

}  // namespace velto::media
