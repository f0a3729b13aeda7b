/*
 * Checks the two parts of SRTP replay handling: working out a packet's full index from the highest
 * index so far and its 16-bit sequence number, and the sliding window that sorts an index into
 * fresh, seen or too old. Both tests run from tables, and SCOPED_TRACE names the row that failed.
 */
#include "webrtc/srtp/srtp_replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velto::webrtc::srtp {
namespace {

// Each row must get the roll-over counter that puts the index nearest the highest one. From 65530,
// sequence 3 is 9 ahead across the wrap, so the answer is kRoc + 3. A tie at exactly 0x8000 keeps
// the current counter in both directions: from kRoc + 0x8000, zero gives kRoc, and from kRoc +
// 0x7FFF, 0xFFFF gives kRoc + 0xFFFF. One step past the tie picks the neighbour, and the counter
// never goes below zero.
TEST(SrtpIndex, EstimateTakesTheNearestRollOverCounter) {
  constexpr std::uint64_t kRoc = std::uint64_t{1} << 16;
  struct Row {
    const char* name;
    std::uint64_t highest;
    std::uint16_t sequence;
    std::uint64_t index;
  };
  const Row rows[] = {
      {"the next one", 100, 101, 101},
      {"a late one", 100, 90, 90},
      {"no roll-over below zero", 5, 65530, 65530},
      {"wrapped forward", 65530, 3, kRoc + 3},
      {"late, from before the wrap", kRoc + 5, 65530, 65530},
      {"high half, far behind: still this counter", 5 * kRoc + 0xFFF0, 0x8000, 5 * kRoc + 0x8000},
      {"high half, far behind by more than half: the next counter", 5 * kRoc + 0xFFF0, 0x7FEF, 6 * kRoc + 0x7FEF},
      {"last at half, number zero", kRoc + 0x8000, 0, kRoc},
      {"last below half, exactly half ahead", kRoc + 0x7FFF, 0xFFFF, kRoc + 0xFFFF},
      {"last below half, more than half ahead: the counter before", kRoc + 0x7FFE, 0xFFFF, 0xFFFF},
      {"past the last counter", kMaxRtpIndex - 5, 2, (std::uint64_t{1} << 48) + 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(estimate_rtp_index(row.highest, row.sequence), row.index);
  }
}

// The window covers kSize indices ending at the highest accepted one. With 5000 accepted, 3977
// (1023 behind) is inside and 3976 is too old, which makes kSize 1024. check() only reads and
// accept() records, so an index that is checked but not accepted stays fresh.
TEST(SrtpReplayWindow, KeepsTheLastIndicesOfItsSize) {
  using Verdict = ReplayWindow::Verdict;
  ReplayWindow window;
  // An empty window calls any index fresh, and checking it leaves the window empty.
  EXPECT_EQ(window.check(123456), Verdict::Fresh);
  window.accept(5000);
  struct Step {
    std::uint64_t index;
    Verdict verdict;
    bool accept;
  };
  const Step steps[] = {
      {5000, Verdict::Seen, false},
      // Before the first index, within the window: never seen.
      {4000, Verdict::Fresh, true},
      {4000, Verdict::Seen, false},
      {3976, Verdict::TooOld, false},
      {3977, Verdict::Fresh, false},
      // Forward by less than the window: what it moves over is unseen, 5000 stays seen.
      {5500, Verdict::Fresh, true},
      {5200, Verdict::Fresh, false},
      {4476, Verdict::TooOld, false},
      {5000, Verdict::Seen, false},
      // Forward by the window's size or more: only the new one is seen.
      {5500 + ReplayWindow::kSize, Verdict::Fresh, true},
      {5500, Verdict::TooOld, false},
      {5501, Verdict::Fresh, false},
      {5500 + ReplayWindow::kSize - 1, Verdict::Fresh, false},
      {5500 + ReplayWindow::kSize, Verdict::Seen, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.index);
    EXPECT_EQ(window.check(step.index), step.verdict);
    if (step.accept) window.accept(step.index);
  }
  // highest() follows the largest accepted index, not the last one checked.
  EXPECT_EQ(window.highest(), 5500 + ReplayWindow::kSize);
}

}  // namespace
}  // namespace velto::webrtc::srtp
