/*
 * Keeps one 32-bit running sum per sample for the frames from out_ to head_, in a deque whose
 * front is always frame out_. A push finds or adds its stream. It then lets place move that
 * stream's end on, grow the sums over the new frames and re-anchor the clock, and adds its samples
 * in. ready_end decides how far output may go. take clips that prefix out of the deque and moves
 * out_ on. grow_to also trims the front once too much is pending, and flags the loss for the next
 * take.
 */
#include "platform/linux/stream_mix.hpp"

#include <algorithm>

namespace velto::platform::linux_backend {

StreamMix::StreamMix(std::uint16_t channels, std::uint32_t rate, Limits limits)
    : channels_(std::max<std::uint16_t>(channels, 1)), rate_(rate), limits_(limits) {}

void StreamMix::reset(TimePoint now) {
  streams_.clear();
  sums_.clear();
  out_ = head_ = data_end_ = anchor_ = 0;
  anchor_time_ = now;
  lost_ = false;
}

StreamMix::Stream& StreamMix::stream(std::uint32_t id, TimePoint now) {
  const auto it = std::ranges::find(streams_, id, &Stream::id);
  if (it != streams_.end()) return *it;
  return streams_.emplace_back(Stream{id, out_, now});
}

void StreamMix::grow_to(std::uint64_t position) {
  if (position > head_) {
    // Example: with head_ 100, position 130 and 2 channels, 60 zero sums go at the back.
    sums_.resize(sums_.size() + (position - head_) * channels_, 0);
    head_ = position;
  }
  if (head_ - out_ > limits_.max_pending_frames) {
    // Example: with out_ 0, head_ 48,010 and a limit of 48,000, the 10 oldest frames go and out_
    // becomes 10.
    const std::uint64_t dropped = head_ - out_ - limits_.max_pending_frames;
    sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(dropped * channels_));
    out_ += dropped;
    lost_ = true;
  }
}

std::uint64_t StreamMix::place(Stream& s, std::size_t frames, TimePoint now) {
  const std::uint64_t start = std::max(s.end, out_);
  s.end = start + frames;
  s.last = now;
  grow_to(s.end);
  anchor_ = head_;
  anchor_time_ = now;
  return start;
}

void StreamMix::push(std::uint32_t id, std::span<const std::int16_t> samples, TimePoint now) {
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return;
  Stream& s = stream(id, now);
  const std::uint64_t start = place(s, frames, now);
  // Only a piece longer than the mix holds starts before the output point.
  const std::uint64_t skip = out_ > start ? out_ - start : 0;
  // Example: a piece placed at start 0 after out_ was trimmed to 10 gets a skip of 10, so the
  // adding starts at sums_[0] with sample 10 × channels.
  auto sum = sums_.begin() + static_cast<std::ptrdiff_t>((start + skip - out_) * channels_);
  for (std::size_t i = skip * channels_; i < frames * channels_; ++i, ++sum) *sum += samples[i];
  data_end_ = std::max(data_end_, s.end);
}

void StreamMix::push_hole(std::uint32_t id, std::size_t frames, TimePoint now) {
  if (frames == 0) return;
  (void)place(stream(id, now), frames, now);
}

void StreamMix::remove(std::uint32_t id) {
  std::erase_if(streams_, [&](const Stream& s) { return s.id == id; });
}

std::uint64_t StreamMix::frames_in(std::chrono::nanoseconds span) const {
  if (span.count() <= 0) return 0;
  return static_cast<std::uint64_t>(span.count()) * rate_ / 1'000'000'000u;
}

std::uint64_t StreamMix::ready_end(TimePoint now) {
  // Nobody delivered for `stall`: the clock goes on from where they left it.
  const auto quiet = now - anchor_time_;
  // Example at 48,000 Hz: 40 ms of quiet with a 30 ms stall adds frames_in(10 ms) = 480 frames of
  // silence past anchor_.
  if (quiet > limits_.stall) grow_to(anchor_ + frames_in(quiet - limits_.stall));
  const std::uint64_t hold = frames_in(limits_.hold);
  const std::uint64_t waited_for = head_ > hold ? head_ - hold : 0;
  std::uint64_t end = head_;
  for (const Stream& s : streams_) {
    if (now - s.last >= limits_.stall) continue;
    // Example: with hold 20 ms = 960 frames, head_ 5,000 and a stream ending at 3,000, the output
    // waits only up to 4,040.
    end = std::min(end, std::max(s.end, waited_for));
  }
  return std::max(end, out_);
}

bool StreamMix::ready(TimePoint now) { return ready_end(now) > out_; }

StreamMix::Taken StreamMix::take(std::vector<std::int16_t>& out, std::size_t max_frames, TimePoint now) {
  std::uint64_t frames = std::min<std::uint64_t>(ready_end(now) - out_, max_frames);
  out.clear();
  if (frames == 0) return {};
  const bool silent = out_ >= data_end_;
  if (!silent) frames = std::min(frames, data_end_ - out_);
  const auto count = static_cast<std::ptrdiff_t>(frames * channels_);
  out.resize(static_cast<std::size_t>(count));
  std::transform(sums_.begin(), sums_.begin() + count, out.begin(),
                 [](std::int32_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767)); });
  sums_.erase(sums_.begin(), sums_.begin() + count);
  out_ += frames;
  const Taken taken{static_cast<std::size_t>(frames), silent, lost_};
  // The loss is reported once, by this take, then cleared.
  lost_ = false;
  return taken;
}

}  // namespace velto::platform::linux_backend
