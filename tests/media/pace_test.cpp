#include "media/pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace velto::media {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr nanoseconds ms(std::int64_t v) { return std::chrono::milliseconds(v); }

AccessUnit unit(int id) {
  AccessUnit u;
  u.data = base::Bytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(id)});
  u.pts = static_cast<std::uint64_t>(id);
  u.duration = 5s;  // rewritten by the pacer
  u.hold = true;    // cleared by the pacer
  return u;
}

// The encoder side on a virtual clock: units arrive at set times; a timed
// receive moves the clock to the arrival or to the deadline, whichever is first.
class ScriptedEncoder {
 public:
  ScriptedEncoder(base::ManualClock& clock, TimePoint base) : clock_(clock), base_(base) {}
  void arrive(nanoseconds at, int id) { events_.emplace_back(at, id); }
  void arrive_burst(nanoseconds at, int first_id, int count) {
    for (int i = 0; i < count; ++i) arrive(at, first_id + i);
  }
  void close(nanoseconds at) { events_.emplace_back(at, -1); }

  std::expected<AccessUnit, base::RecvTimeoutError> recv_until(TimePoint deadline) {
    if (++calls_ > 1'000'000 || events_.empty()) {
      ADD_FAILURE() << "the script ran out without closing";
      return std::unexpected(base::RecvTimeoutError::Closed);
    }
    const auto [at, id] = events_.front();
    const TimePoint when = base_ + at;
    if (when <= deadline) {
      if (clock_.now() < when) clock_.advance(when - clock_.now());
      events_.pop_front();
      if (id < 0) return std::unexpected(base::RecvTimeoutError::Closed);
      return unit(id);
    }
    if (clock_.now() < deadline) clock_.advance(deadline - clock_.now());
    return std::unexpected(base::RecvTimeoutError::Timeout);
  }

 private:
  base::ManualClock& clock_;
  TimePoint base_;
  std::deque<std::pair<nanoseconds, int>> events_;
  int calls_ = 0;
};

struct Forwarded {
  nanoseconds at;
  int id;
  nanoseconds duration;
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

std::ostream& operator<<(std::ostream& os, const Forwarded& f) {
  return os << "{at " << f.at.count() / 1e6 << " ms, #" << f.id << ", " << f.duration.count() / 1e6 << " ms}";
}

// The engine side: records what arrives and when; it can hold the pacer up
// inside a send (the clock moves on meanwhile) or be gone after some sends.
class ScriptedEngine {
 public:
  ScriptedEngine(base::ManualClock& clock, TimePoint base) : clock_(clock), base_(base) {}
  void hold_up(std::size_t send_index, nanoseconds for_how_long) { holds_[send_index] = for_how_long; }
  void gone_after(std::size_t sends) { gone_after_ = sends; }

  std::expected<void, AccessUnit> send(AccessUnit u) {
    if (gone_after_ && got.size() >= *gone_after_) {
      ++refused;
      return std::unexpected(std::move(u));
    }
    EXPECT_FALSE(u.hold);
    got.push_back(Forwarded{clock_.now() - base_, static_cast<int>(*u.pts), u.duration});
    if (const auto it = holds_.find(got.size() - 1); it != holds_.end()) clock_.advance(it->second);
    return {};
  }

  std::vector<Forwarded> got;
  int refused = 0;

 private:
  base::ManualClock& clock_;
  TimePoint base_;
  std::map<std::size_t, nanoseconds> holds_;
  std::optional<std::size_t> gone_after_;
};

class PacerTest : public ::testing::Test {
 protected:
  void run(std::uint32_t fps) { pace_units(encoder, engine, clock, fps); }

  base::ManualClock clock;
  TimePoint base = clock.now();
  ScriptedEncoder encoder{clock, base};
  ScriptedEngine engine{clock, base};
};

TEST(PacerIntervalTest, IntervalAndTolerance) {
  struct Case {
    std::uint32_t fps;
    std::int64_t interval, tolerance;
  } cases[] = {{0, 1'000'000'000, 250'000'000}, {1, 1'000'000'000, 250'000'000}, {2, 500'000'000, 125'000'000},
               {30, 33'333'333, 8'333'333},     {60, 16'666'666, 4'166'666},     {144, 6'944'444, 1'736'111}};
  for (const auto& c : cases) {
    EXPECT_EQ(frame_interval(c.fps).count(), c.interval) << c.fps;
    EXPECT_EQ(pacer_tolerance(c.fps).count(), c.tolerance) << c.fps;
  }
  EXPECT_EQ(scaled_interval(ms(40), 3), ms(120));
  EXPECT_EQ(scaled_interval(1s, std::uint64_t{1} << 40), nanoseconds::max());
}

TEST_F(PacerTest, FirstUnitGoesOutOnArrivalWithOneInterval) {
  // Ticks pass before it, but nothing was forwarded yet, so none counts as missed.
  encoder.arrive(ms(1700), 0);
  encoder.close(ms(1710));
  run(25);
  EXPECT_EQ(engine.got, (std::vector<Forwarded>{{ms(1700), 0, ms(40)}}));
}

struct ToleranceCase {
  std::uint32_t fps;
  nanoseconds early_enough, too_early;
};

void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.fps << " fps"; }

class PacerTolerance : public PacerTest, public ::testing::WithParamInterface<ToleranceCase> {};

TEST_P(PacerTolerance, EarlyUnitsWithinToleranceGoAtOnce) {
  const auto& c = GetParam();
  const nanoseconds i = frame_interval(c.fps);
  encoder.arrive(0ms, 0);                  // anchors the tick at i
  encoder.arrive(i - c.early_enough, 1);   // steady state, within tolerance: on arrival
  encoder.arrive(2 * i, 2);                // on its tick
  encoder.arrive(3 * i - c.too_early, 3);  // too early: waits for the tick at 3i
  encoder.close(4 * i + ms(1));
  run(c.fps);
  EXPECT_EQ(engine.got,
            (std::vector<Forwarded>{{0ms, 0, i}, {i - c.early_enough, 1, i}, {2 * i, 2, i}, {3 * i, 3, i}}));
}

INSTANTIATE_TEST_SUITE_P(Rates, PacerTolerance,
                         ::testing::Values(ToleranceCase{30, ms(5), ms(10)}, ToleranceCase{0, ms(240), ms(260)},
                                           ToleranceCase{1, ms(240), ms(260)}),
                         [](const auto& info) { return "fps" + std::to_string(info.param.fps); });

// A burst leaves whole by the next tick, the first unit at once when it is
// within the tolerance. Every unit still stands for one interval, and the
// ticks that the burst's later units would have had each count as busy: a
// unit after a silence is as long as when the burst left one unit per tick.
struct BurstCase {
  const char* name;
  int size;
  nanoseconds arrival;   // tick at 40 ms, tolerance 10 ms
  nanoseconds first_at;  // when the burst's first unit leaves
  nanoseconds rest_at;   // when the others leave
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class PacerBurst : public PacerTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(PacerBurst, LeavesByTheNextTick) {
  const auto& c = GetParam();
  encoder.arrive(0ms, 0);
  encoder.arrive_burst(c.arrival, 1, c.size);
  encoder.arrive(ms(410), 100);  // after a silence
  encoder.close(ms(420));
  run(25);
  std::vector<Forwarded> expected{{0ms, 0, ms(40)}, {c.first_at, 1, ms(40)}};
  for (int k = 2; k <= c.size; ++k) expected.push_back({c.rest_at, k, ms(40)});
  // One unit per tick would have kept the pacer busy up to the tick at
  // 40·size ms; the next is idle and the ones up to 400 ms are missed.
  expected.push_back({ms(410), 100, ms(40) * (10 - c.size)});
  EXPECT_EQ(engine.got, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacerBurst,
                         ::testing::Values(BurstCase{"pair_early", 2, ms(10), ms(40), ms(40)},
                                           BurstCase{"eight_early", 8, ms(10), ms(40), ms(40)},
                                           BurstCase{"pair_within_tolerance", 2, ms(35), ms(35), ms(80)},
                                           BurstCase{"five_within_tolerance", 5, ms(35), ms(35), ms(80)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Units that once arrived together do not stay queued: the units after them
// go out on arrival again, each for one interval.
TEST_F(PacerTest, NoStandingQueueAfterABurst) {
  encoder.arrive(0ms, 0);
  encoder.arrive(ms(38), 1);
  encoder.arrive_burst(ms(65), 2, 2);  // 15 ms before the tick at 80: both wait for it
  encoder.arrive(ms(118), 4);
  encoder.arrive(ms(158), 5);
  encoder.arrive(ms(198), 6);
  // Silence: the tick at 240 was the pair's second unit's, 280 marks idle,
  // 320 is missed.
  encoder.arrive(ms(330), 7);
  encoder.close(ms(340));
  run(25);
  EXPECT_EQ(engine.got, (std::vector<Forwarded>{{0ms, 0, ms(40)},
                                                {ms(38), 1, ms(40)},
                                                {ms(80), 2, ms(40)},
                                                {ms(80), 3, ms(40)},
                                                {ms(118), 4, ms(40)},
                                                {ms(158), 5, ms(40)},
                                                {ms(198), 6, ms(40)},
                                                {ms(330), 7, ms(80)}}));
}

// Where the units are released follows where they arrive (25 fps: ticks
// every 40 ms from the first unit's arrival, tolerance 10 ms). A single
// early unit waits and a single late one goes at once; two in a row that
// keep the same head start (or the same delay) move the release point to
// them. Every duration stays one interval, and a unit after
// a silence is as long as it would be had every unit waited for its tick.
struct PhaseCase {
  const char* name;
  std::vector<std::int64_t> arrivals_ms;  // unit k arrives at arrivals_ms[k]
  std::vector<std::int64_t> sent_ms;      // and leaves at sent_ms[k]
  std::int64_t last_duration_ms = 40;     // of the last unit, which may follow a silence
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class PacerPhase : public PacerTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(PacerPhase, ReleaseFollowsTheArrivals) {
  const auto& c = GetParam();
  ASSERT_EQ(c.arrivals_ms.size(), c.sent_ms.size());
  for (std::size_t k = 0; k < c.arrivals_ms.size(); ++k) encoder.arrive(ms(c.arrivals_ms[k]), static_cast<int>(k));
  encoder.close(ms(std::max(c.arrivals_ms.back(), c.sent_ms.back()) + 1));
  run(25);
  std::vector<Forwarded> expected;
  for (std::size_t k = 0; k < c.sent_ms.size(); ++k)
    expected.push_back({ms(c.sent_ms[k]), static_cast<int>(k), ms(40)});
  expected.back().duration = ms(c.last_duration_ms);
  EXPECT_EQ(engine.got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, PacerPhase,
    ::testing::Values(
        // The first unit (a key frame) took 15 ms longer than the rest: the
        // second waits for its tick, the others go on arrival. After a
        // silence (ticks 240 idle, 280 to 360 missed) the last stands for
        // four intervals, as when every unit waited.
        PhaseCase{"slow_first_unit", {0, 25, 65, 105, 145, 185, 390}, {0, 40, 65, 105, 145, 185, 390}, 160},
        // After a silence, a slow unit goes at once for the tick that passed;
        // the ones after it come 15 ms before their ticks.
        PhaseCase{"slow_unit_after_a_gap", {0, 38, 78, 135, 145, 185, 225, 265}, {0, 38, 78, 135, 160, 185, 225, 265}},
        // On the tick's phase, one unit 20 ms early is jitter and waits.
        PhaseCase{"single_early_unit_waits", {0, 38, 78, 100, 158, 198}, {0, 38, 78, 120, 158, 198}},
        // In a phase 15 ms ahead, a unit 15 ms further ahead waits for where
        // the units arrive, not for its tick.
        PhaseCase{"jitter_in_an_early_phase", {0, 25, 65, 90, 145, 185}, {0, 40, 65, 105, 145, 185}},
        // A single slow unit in a phase 25 ms ahead goes at once and leaves
        // the release point where it was: the next is on time again.
        PhaseCase{"single_late_unit_keeps_the_point", {0, 15, 55, 118, 135, 175}, {0, 40, 55, 118, 135, 175}},
        // The phase moves back towards the tick: after two units in a row
        // behind the release point it follows them, and jitter is judged
        // from there (235, not the tick at 240).
        PhaseCase{"phase_moves_later", {0, 25, 65, 105, 155, 195, 215}, {0, 40, 65, 105, 155, 195, 235}},
        // A unit after its tick (a slow encode: the tick at 160 found
        // nothing) goes at once, and the release point stays: the next ones,
        // back in the early phase, go on arrival.
        PhaseCase{"late_unit_after_an_empty_tick", {0, 25, 65, 105, 165, 185, 225}, {0, 40, 65, 105, 165, 185, 225}},
        // Units 35 ms ahead of their ticks: the release point moves to them
        // (an interval less the tolerance before the tick at most); one
        // right behind another is no further ahead of the tick that is
        // still to come, and goes on arrival too.
        PhaseCase{"up_to_an_interval_ahead", {0, 5, 45, 80, 125, 130, 205}, {0, 40, 45, 80, 125, 130, 205}},
        // Two units at once in a phase 15 ms ahead both go on arrival; the
        // tick the second stands for counts as taken, and the units after
        // keep their phase.
        PhaseCase{
            "pair_in_an_early_phase", {0, 25, 65, 105, 105, 145, 185, 225}, {0, 40, 65, 105, 105, 145, 185, 225}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the first unit's delay, units that then come at a steady phase
// wait at most once; each stands for one interval.
TEST(PacerPhaseSweep, AnyPhaseOfTheFirstUnitWaitsAtMostOnce) {
  for (std::int64_t slower = 0; slower < 40; slower += 3) {
    base::ManualClock clock;
    const TimePoint base = clock.now();
    ScriptedEncoder encoder{clock, base};
    ScriptedEngine engine{clock, base};
    // Captures every 40 ms; each unit comes 2 ms after its capture, the
    // first `slower` ms later still.
    encoder.arrive(ms(2 + slower), 0);
    for (int k = 1; k < 60; ++k) encoder.arrive(ms(40 * k + 2), k);
    encoder.close(ms(40 * 60));
    pace_units(encoder, engine, clock, 25);
    ASSERT_EQ(engine.got.size(), 60U) << slower;
    int waited = 0;
    for (int k = 1; k < 60; ++k) {
      EXPECT_EQ(engine.got[k].duration, ms(40)) << slower << " #" << k;
      if (engine.got[k].at != ms(40 * k + 2)) ++waited;
    }
    EXPECT_LE(waited, 1) << "first unit " << slower << " ms slower";
  }
}

TEST_F(PacerTest, EmptyTicksWhileIdleLengthenTheNextUnit) {
  encoder.arrive(0ms, 0);
  // Ticks at 40 (marks idle), 80 and 120 (missed 1 and 2); the unit at 130 goes at
  // once for three intervals, and the tick stays at 160.
  encoder.arrive(ms(130), 1);
  encoder.arrive(ms(145), 2);  // 15 ms early and no longer idle: waits for 160
  // One empty tick (200, idle) then a unit: one interval.
  encoder.arrive(ms(225), 3);
  encoder.close(ms(230));
  run(25);
  EXPECT_EQ(engine.got, (std::vector<Forwarded>{
                            {0ms, 0, ms(40)}, {ms(130), 1, ms(120)}, {ms(160), 2, ms(40)}, {ms(225), 3, ms(40)}}));
}

TEST_F(PacerTest, ClosingDropsWaitingUnits) {
  encoder.arrive(0ms, 0);
  encoder.arrive_burst(ms(10), 1, 5);
  encoder.close(ms(30));  // before their tick at 40
  run(25);
  EXPECT_EQ(engine.got, (std::vector<Forwarded>{{0ms, 0, ms(40)}}));
}

TEST_F(PacerTest, EngineGoneEndsThePacer) {
  encoder.arrive(0ms, 0);
  encoder.arrive_burst(ms(1), 1, 29);
  encoder.close(ms(10'000));
  engine.gone_after(24);
  run(25);
  ASSERT_EQ(engine.got.size(), 24U);
  EXPECT_EQ(engine.got.back().id, 23);
  EXPECT_EQ(engine.refused, 1);  // the unit being sent is dropped and nothing more is tried
}

TEST_F(PacerTest, HeldUpPacerCatchesUpAtMostEightTicks) {
  encoder.arrive(0ms, 0);
  encoder.arrive_burst(ms(10), 1, 30);
  encoder.arrive(ms(1050), 31);  // 30 ms before the restarted tick: waits for it
  encoder.arrive(ms(2010), 32);  // after a silence
  encoder.close(ms(2020));
  engine.hold_up(1, ms(1000));  // the send at the tick of 40 ms returns at 1040 ms
  run(25);
  std::vector<Forwarded> expected{{0ms, 0, ms(40)}, {ms(40), 1, ms(40)}};
  for (int k = 2; k <= 30; ++k) expected.push_back({ms(1040), k, ms(40)});
  // The 8 overdue ticks from 80 ms are the burst's; the tick restarts at
  // 1080 ms, and the burst's other 21 ticks run to 1920 ms. 1960 marks idle,
  // 2000 is missed.
  expected.push_back({ms(1080), 31, ms(40)});
  expected.push_back({ms(2010), 32, ms(80)});
  EXPECT_EQ(engine.got, expected);
}

TEST_F(PacerTest, HeldUpWhileIdleCountsLateTicksAsMissed) {
  encoder.arrive(0ms, 0);
  encoder.arrive(ms(300), 1);
  encoder.close(ms(400));
  engine.hold_up(0, ms(200));
  run(25);
  // Ticks 40 (idle), then late 80, 120, 160, 200 and on time 240, 280: six missed.
  EXPECT_EQ(engine.got, (std::vector<Forwarded>{{0ms, 0, ms(40)}, {ms(300), 1, ms(280)}}));
}

TEST_F(PacerTest, EncoderAheadOfTheRateWaitsNoMoreThanATick) {
  // 50 units a second into a 25 fps pacer for two seconds.
  for (int k = 0; k < 100; ++k) encoder.arrive(ms(20) * k, k);
  encoder.close(ms(2010));
  run(25);
  // Nothing piles up: each unit leaves by the next tick, in order, and
  // stands for one interval as before.
  ASSERT_EQ(engine.got.size(), 100U);
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(engine.got[k].id, k);
    EXPECT_LE(engine.got[k].at - ms(20) * k, ms(20)) << k;
    EXPECT_EQ(engine.got[k].duration, ms(40)) << k;
  }
}

// The pacer thread over real channels and the real clock.
TEST(FramePacerThreadTest, EndsWhenTheEngineDropsItsReceiver) {
  auto [encoder_tx, encoder_rx] = base::make_channel<AccessUnit>(24);
  auto [engine_tx, engine_rx] = base::make_channel<AccessUnit>(24);
  std::thread pacer(
      [p = FramePacer{std::move(encoder_rx), std::move(engine_tx), 1000}]() mutable { std::move(p).run(); });
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(encoder_tx.send(unit(k)));
  for (int k = 0; k < 3; ++k) {
    auto u = engine_rx.recv();
    ASSERT_TRUE(u);
    EXPECT_EQ(*u->pts, static_cast<std::uint64_t>(k));
    EXPECT_GE(u->duration, 1ms);
    EXPECT_EQ(u->duration.count() % 1'000'000, 0);
  }
  // Gone while the pacer is blocked on a full output (or about to be): its send fails and it ends.
  { auto gone = std::move(engine_rx); }
  pacer.join();
  EXPECT_FALSE(encoder_tx.send(unit(99)));
}

TEST(FramePacerThreadTest, EndsWithoutForwardingWhenTheEncoderCloses) {
  auto [encoder_tx, encoder_rx] = base::make_channel<AccessUnit>(24);
  auto [engine_tx, engine_rx] = base::make_channel<AccessUnit>(24);
  ASSERT_TRUE(FramePacer::spawn(FramePacer{std::move(encoder_rx), std::move(engine_tx), 1}));
  // The first goes at once; the others arrive a second before their ticks and wait.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(encoder_tx.send(unit(k)));
  { auto closed = std::move(encoder_tx); }
  auto first = engine_rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->pts, 0U);
  EXPECT_EQ(first->duration, 1s);
  // The pacer dropped what waited and its sender with it.
  EXPECT_FALSE(engine_rx.recv());
}

}  // namespace
}  // namespace velto::media
