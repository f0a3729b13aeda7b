#pragma once
// Packet indices of one SRTP or SRTCP stream: where a 16-bit sequence number
// falls in the 48-bit index (roll-over counter times 2^16 plus the sequence
// number), and which indices were seen lately.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velto::webrtc::srtp {

// The largest SRTP index (48 bits); past it the session key may not be used.
inline constexpr std::uint64_t kMaxRtpIndex = (std::uint64_t{1} << 48) - 1;
// The largest SRTCP index (31 bits).
inline constexpr std::uint32_t kMaxRtcpIndex = 0x7FFFFFFF;

// The index of `sequence` next to the highest index seen so far: the one of
// the three candidate roll-over counters (one less, the same, one more) whose
// index lies nearest. Never below roll-over counter zero; may lie past
// kMaxRtpIndex, which the caller refuses.
std::uint64_t estimate_rtp_index(std::uint64_t highest, std::uint16_t sequence);

// The indices seen within kSize of the highest one.
class ReplayWindow {
 public:
  static constexpr std::size_t kSize = 1024;
  enum class Verdict : std::uint8_t { Fresh, Seen, TooOld };

  bool started() const { return started_; }
  // The highest index accepted (0 before the first).
  std::uint64_t highest() const { return highest_; }

  // Fresh: never accepted and newer than the window's far edge.
  Verdict check(std::uint64_t index) const;
  // Records an index that check() found Fresh.
  void accept(std::uint64_t index);

 private:
  static constexpr std::size_t kWords = kSize / 64;

  bool bit(std::uint64_t index) const { return (bits_[(index / 64) % kWords] >> (index % 64)) & 1; }

  bool started_ = false;
  std::uint64_t highest_ = 0;
  // Bit (i mod kSize) stands for index i, for the kSize indices up to highest_.
  std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace velto::webrtc::srtp
