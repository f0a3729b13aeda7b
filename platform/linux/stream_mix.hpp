#pragma once
// The mix of several record streams, each one program's playback on the
// same sink, into one run of interleaved 16-bit frames: the samples are
// added exactly and clipped once, as they leave.
//
// The sink renders every stream in the same cycle, so their data arrives
// in step but not at the same instant. A stream's data goes on where its
// last piece ended, or at the output point when that has passed it (a
// stream that paused rejoins there, and so does a new one): nothing a
// stream delivers is dropped or reordered. The output waits for the streams that deliver, but not for one
// more than `hold` behind the furthest, nor for one that has delivered
// nothing for `stall`; when no stream at all delivered for `stall`, the
// clock moves the output on with silence, at the stream format's rate.
//
// Plain state: no lock, no clock of its own (times are passed in).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace velto::platform::linux_backend {

class StreamMix {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Limits {
    std::chrono::microseconds hold{20'000};
    std::chrono::microseconds stall{30'000};
    // Frames held for a reader that does not take them; beyond, the oldest go.
    std::size_t max_pending_frames = 48'000;
  };

  StreamMix(std::uint16_t channels, std::uint32_t rate, Limits limits);
  StreamMix(std::uint16_t channels, std::uint32_t rate) : StreamMix(channels, rate, Limits{}) {}

  // Starts anew at `now`: no stream, nothing pending.
  void reset(TimePoint now);

  // Whole frames of stream `id`, interleaved, as they arrived at `now`.
  void push(std::uint32_t id, std::span<const std::int16_t> samples, TimePoint now);
  // `frames` of stream `id` in which it recorded nothing (a hole): silence.
  void push_hole(std::uint32_t id, std::size_t frames, TimePoint now);
  // The stream is gone; what it delivered stays in the mix.
  void remove(std::uint32_t id);

  struct Taken {
    std::size_t frames = 0;
    bool silent = false;         // no stream's data in these frames
    bool discontinuity = false;  // frames were lost before these
  };
  // Up to `max_frames` frames that are ready at `now`, clipped, into `out`
  // (replaced). A take never runs on from streams' data into the silence
  // after it, so the silence is flagged as such.
  Taken take(std::vector<std::int16_t>& out, std::size_t max_frames, TimePoint now);
  // Whether `take` would give anything at `now`.
  bool ready(TimePoint now);

 private:
  struct Stream {
    std::uint32_t id;
    std::uint64_t end;  // where its next frame goes
    TimePoint last;     // when it last delivered
  };
  Stream& stream(std::uint32_t id, TimePoint now);
  // Where `frames` of a stream go, with the sums made to cover them.
  std::uint64_t place(Stream& s, std::size_t frames, TimePoint now);
  std::uint64_t frames_in(std::chrono::nanoseconds span) const;
  // The end of what may leave at `now`; the clock's silence added to it.
  std::uint64_t ready_end(TimePoint now);
  void grow_to(std::uint64_t position);

  std::uint16_t channels_;
  std::uint32_t rate_;
  Limits limits_;
  std::vector<Stream> streams_;
  std::deque<std::int32_t> sums_;  // the samples of [out_, head_)
  std::uint64_t out_ = 0;          // the next frame to leave
  std::uint64_t head_ = 0;         // the furthest any stream (or the clock) reached
  std::uint64_t data_end_ = 0;     // the furthest a stream's own data reached
  std::uint64_t anchor_ = 0;       // head_ when a stream last delivered
  TimePoint anchor_time_{};
  bool lost_ = false;  // frames went before the next take
};

}  // namespace velto::platform::linux_backend
