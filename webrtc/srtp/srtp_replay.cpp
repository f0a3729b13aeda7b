#include "webrtc/srtp/srtp_replay.hpp"

namespace velto::webrtc::srtp {

std::uint64_t estimate_rtp_index(std::uint64_t highest, std::uint16_t sequence) {
  constexpr std::int64_t kHalf = 1 << 15;
  const std::uint64_t roc = highest >> 16;
  const std::int64_t last = static_cast<std::int64_t>(highest & 0xFFFF);
  const std::int64_t seq = sequence;
  std::uint64_t guess = roc;
  if (last < kHalf) {
    // Far ahead of a low last number: a late packet from before the wrap,
    // unless there was no wrap yet.
    if (seq - last > kHalf && roc > 0) guess = roc - 1;
  } else if (last - kHalf > seq) {
    // Far behind a high last number: the sequence number wrapped.
    guess = roc + 1;
  }
  return (guess << 16) | static_cast<std::uint64_t>(sequence);
}

ReplayWindow::Verdict ReplayWindow::check(std::uint64_t index) const {
  if (!started_ || index > highest_) return Verdict::Fresh;
  if (highest_ - index >= kSize) return Verdict::TooOld;
  return bit(index) ? Verdict::Seen : Verdict::Fresh;
}

void ReplayWindow::accept(std::uint64_t index) {
  if (!started_) {
    started_ = true;
    highest_ = index;
  } else if (index > highest_) {
    // The indices the window moves over were not seen (yet).
    if (index - highest_ >= kSize) {
      bits_.fill(0);
    } else {
      for (auto skipped = highest_ + 1; skipped < index; ++skipped) {
        bits_[(skipped / 64) % kWords] &= ~(std::uint64_t{1} << (skipped % 64));
      }
    }
    highest_ = index;
  }
  bits_[(index / 64) % kWords] |= std::uint64_t{1} << (index % 64);
}

}  // namespace velto::webrtc::srtp
