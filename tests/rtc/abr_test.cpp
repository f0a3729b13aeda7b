/*
 * Tests the adaptive-bitrate state in `Abr` by setting its public fields directly and checking the
 * results. The constructor fixes a ceiling and a floor. `on_loss` keeps a cap for each peer.
 * `target()` takes the smallest cap, kept between the floor and the ceiling. `step` applies the
 * target only when the change is large enough, then holds for twelve seconds. `jump_to_ceiling`
 * returns to the ceiling and clears the hold.
 */
#include "rtc/abr.hpp"

#include <gtest/gtest.h>

namespace velto::rtc {
namespace {

using namespace std::chrono_literals;
using TimePoint = Abr::TimePoint;

const TimePoint kT0{std::chrono::hours(5)};

TEST(Abr, StartBitrateSetsCeilingAndFloor) {
  struct Row {
    std::uint32_t start, ceiling, floor;
  };
  // The rows fit a ceiling of the start clamped to 2500..50000 and a floor of max(2500, ceiling /
  // 4) in integer division: 10003 / 4 gives 2500, and 10004 / 4 gives 2501.
  for (const auto& row : {Row{1000, 2500, 2500}, Row{60000, 50000, 12500}, Row{8000, 8000, 2500},
                          Row{20000, 20000, 5000}, Row{10003, 10003, 2500}, Row{10004, 10004, 2501}}) {
    SCOPED_TRACE(row.start);
    const Abr abr(row.start);
    EXPECT_EQ(abr.max_kbps, row.ceiling);
    EXPECT_EQ(abr.current_kbps, row.ceiling);
    EXPECT_EQ(abr.applied_kbps, row.ceiling);
    EXPECT_EQ(abr.floor_kbps(), row.floor);
    EXPECT_TRUE(abr.caps.empty());
    EXPECT_FALSE(abr.hold_since);
  }
}

TEST(Abr, HeavyLossCapsAtSeventyPercentOfCurrentWithinFloorAndCeiling) {
  struct Row {
    std::uint32_t ceiling, current;
    std::uint8_t loss;
    std::uint32_t cap;
  };
  // A loss of 26 already counts as heavy. The cap is 70% of current, rounded down: 9999 gives
  // 6999. The floor still applies: 3000 gives 2100, raised to 2500.
  for (const auto& row : {Row{10000, 10000, 26, 7000}, Row{3000, 3000, 255, 2500}, Row{10000, 9999, 26, 6999},
                          Row{20000, 7150, 100, 5005}}) {
    SCOPED_TRACE(row.current);
    Abr abr(row.ceiling);
    abr.current_kbps = row.current;
    abr.on_loss("v1", row.loss);
    EXPECT_EQ(abr.caps.at("v1"), row.cap);
  }
}

TEST(Abr, RepeatedHeavyReportsCutFromCurrentNotFromTheCap) {
  Abr abr(10000);
  // The second report cuts 70% of current, which is still 10000, so the cap stays at 7000 rather
  // than dropping to 4900.
  abr.on_loss("v1", 200);
  abr.on_loss("v1", 200);
  EXPECT_EQ(abr.caps.at("v1"), 7000u);
}

TEST(Abr, LightLossOnlyRaisesExistingCapsUpToTheCeiling) {
  Abr abr(8000);
  // A loss of 25 is light, so it adds no cap for a peer that has none.
  abr.on_loss("uncapped", 25);
  EXPECT_FALSE(abr.caps.contains("uncapped"));

  abr.caps["v1"] = 7000;
  abr.on_loss("v1", 0);
  EXPECT_EQ(abr.caps.at("v1"), 8000u);  // not 8500
  abr.on_loss("v1", 0);
  EXPECT_EQ(abr.caps.at("v1"), 8000u);  // stays in the map at the ceiling

  abr.caps["v2"] = 3000;
  abr.on_loss("v2", 25);
  EXPECT_EQ(abr.caps.at("v2"), 4500u);
}

TEST(Abr, TargetIsTheSmallestCapWithinTheBounds) {
  Abr abr(20000);
  EXPECT_EQ(abr.target(), 20000u);
  abr.caps["a"] = 6000;
  abr.caps["b"] = 4000;
  EXPECT_EQ(abr.target(), 5000u);  // the floor of a 20000 ceiling
  abr.remove_peer("b");
  EXPECT_EQ(abr.target(), 6000u);
  abr.remove_peer("nobody");
  EXPECT_EQ(abr.caps.size(), 1u);
}

TEST(Abr, StepRuleNeedsFifteenHundredOrAQuarter) {
  struct Row {
    std::uint32_t current, target;
    std::optional<std::uint32_t> yields;
  };
  // A change happens once the gap reaches 1500 or a quarter of current. From 8000, a target of
  // 6600 (gap 1400, under 2000) is skipped. From 4000, a target of 3000 (gap 1000, equal to the
  // quarter) is taken.
  for (const auto& row : {Row{8000, 6600, std::nullopt}, Row{8000, 6500, 6500}, Row{4000, 3000, 3000},
                          Row{4000, 3001, std::nullopt}, Row{8000, 8000, std::nullopt}, Row{6500, 8000, 8000}}) {
    SCOPED_TRACE(row.target);
    Abr abr(8000);
    abr.current_kbps = row.current;
    abr.applied_kbps = row.current;
    if (row.target < 8000) abr.caps["v"] = row.target;
    const auto decision = abr.step(kT0);
    if (!row.yields) {
      EXPECT_FALSE(decision);
      EXPECT_EQ(abr.current_kbps, row.current);
      EXPECT_FALSE(abr.hold_since);
      continue;
    }
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->kbps, *row.yields);
    EXPECT_EQ(decision->restart_allowed, *row.yields < row.current);
    EXPECT_EQ(abr.current_kbps, *row.yields);
    EXPECT_EQ(abr.hold_since, kT0);
  }
}

TEST(Abr, StepWithCurrentZeroCountsFromOne) {
  Abr abr(10000);
  // Starting from zero, the quarter rule would never trigger, so the gap to 10000 must still count
  // as a step.
  abr.current_kbps = 0;
  abr.applied_kbps = 0;
  EXPECT_EQ(abr.step(kT0), (Abr::Decision{.kbps = 10000, .restart_allowed = false}));
}

TEST(Abr, HoldBlocksStepsForTwelveWholeSeconds) {
  Abr abr(10000);
  abr.caps["v"] = 5000;
  ASSERT_TRUE(abr.step(kT0));
  abr.caps["v"] = 2500;
  // The hold is still active at 11999 ms and ends at exactly 12 s. That step then restarts the
  // hold from its own time.
  EXPECT_FALSE(abr.step(kT0 + 11s));
  EXPECT_FALSE(abr.step(kT0 + 11999ms));
  const auto decision = abr.step(kT0 + 12s);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->kbps, 2500u);
  EXPECT_EQ(abr.hold_since, kT0 + 12s);
}

TEST(Abr, RestartIsAllowedOnlyBelowTheAppliedBitrate) {
  Abr abr(10000);
  abr.applied_kbps = 4000;
  abr.current_kbps = 3000;
  // Restart depends on the applied bitrate, not on current. Rising from 3000 to 10000 stays above
  // the applied 4000, so restart is not allowed.
  EXPECT_EQ(abr.step(kT0), (Abr::Decision{.kbps = 10000, .restart_allowed = false}));
}

TEST(Abr, JumpToCeilingEndsTheHold) {
  Abr abr(10000);
  EXPECT_FALSE(abr.jump_to_ceiling());
  abr.current_kbps = 6000;
  abr.hold_since = kT0;
  EXPECT_EQ(abr.jump_to_ceiling(), (Abr::Decision{.kbps = 10000, .restart_allowed = false}));
  EXPECT_EQ(abr.current_kbps, 10000u);
  EXPECT_FALSE(abr.hold_since);
}

}  // namespace
}  // namespace velto::rtc
