/*
 * Tests the telemetry path: how row details are cleaned, which event codes count as urgent, how
 * `flush_obs` drains a `core::ObsQueue` into a link's outbox, and how the engine records rows. The
 * queue keeps two lists. Priority rows are bounded, with evictions counted in `dropped`. Merged
 * rows are combined by fingerprint and wait for a deadline. A flush sends priority rows first and
 * then an `obs_back` eviction report. It sends merged rows only when they are due or the flush is
 * urgent, and only if there is room. The fixture drives deadlines with a manual clock, so time
 * moves only when a test advances it.
 */
#include "rtc/engine/telemetry.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "tests/rtc/engine/engine_harness.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using core::ClientMsg;

// A flush into a bare channel: a link's outbox with nothing waiting.
void flush_obs(core::ObsQueue& obs, base::Sender<ClientMsg> tx, std::string_view session,
               std::chrono::steady_clock::time_point now, bool urgent) {
  // The outbox wraps the channel for this single flush and is destroyed when the function returns.
  SignalOutbox link(std::move(tx));
  engine::flush_obs(obs, link, session, now, urgent);
}

TEST(TelemetryDetail, ControlCharactersGoAndTheRestIsCutAt700Characters) {
  struct Row {
    const char* name;
    std::string detail;
    std::optional<std::string> cleaned;
  };
  const std::string three_bytes = "\u20ac";  // one character, three bytes
  std::string many_euros;
  for (int i = 0; i < 701; ++i) many_euros += three_bytes;
  // The cut counts characters, not bytes: 701 euro signs keep 700, which is 2100 bytes. The
  // removed line break is not counted, so "firstsecond" (11 characters) plus 689 'y' makes 700. A
  // detail that ends up empty becomes `nullopt`.
  const Row rows[] = {
      {"printable kept", "abc", "abc"},
      {"800 cut to 700", std::string(800, 'x'), std::string(700, 'x')},
      {"line break removed and not counted", "first\nsecond" + std::string(700, 'y'),
       "firstsecond" + std::string(689, 'y')},
      {"700 three-byte characters all kept", many_euros, many_euros.substr(0, 2100)},
      {"only tabs and line breaks", "\t\r\n\t", std::nullopt},
      {"empty", "", std::nullopt},
      {"C1 controls removed", "a\u0085b\u009fc\u007f", "abc"},
      {"no-break space kept", "a\u00a0b", "a\u00a0b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clean_telemetry_detail(row.detail), row.cleaned);
  }
}

TEST(TelemetryDetail, UrgentCodes) {
  // Urgent means exactly "live_end" or "no_frame", or any code ending in "_fail", including
  // "_fail" alone; the match is case-sensitive, so "Live_end" and "encode_failed" are not urgent.
  for (const auto* code : {"encode_fail", "ice_fail", "_fail", "live_end", "no_frame"}) {
    EXPECT_TRUE(is_urgent_code(code)) << code;
  }
  for (const auto* code : {"fail", "Live_end", "encode_failed", "ice", "signal_ok", "obs_back"}) {
    EXPECT_FALSE(is_urgent_code(code)) << code;
  }
}

struct FlushFixture : ::testing::Test {
  base::ManualClock clock;
  // The queue reads the manual clock, so merge deadlines move only when `clock.advance` is called.
  core::ObsQueue obs{clock};

  ClientMsg row(std::string code, std::string fingerprint, std::optional<std::string> msg = std::nullopt) {
    return telemetry_row("s1", code, fingerprint, std::move(msg));
  }
  static std::vector<std::string> keys(base::Receiver<ClientMsg>& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_recv()) {
      const auto* o = m->get_if<ClientMsg::Obs>();
      // Assumes every message is an Obs row with a fingerprint; the detail is appended after "="
      // only when present.
      out.push_back(*o->fingerprint + (o->msg ? "=" + *o->msg : ""));
    }
    return out;
  }
};

TEST_F(FlushFixture, PriorityRowsThenTheEvictionReportOnTheFirstLink) {
  // Forty priority rows go into a queue that keeps the 32 newest, so attempts 0 through 7 are
  // evicted and counted.
  for (int i = 0; i < 40; ++i) obs.push(row("encode_restart", "encode_restart", fmt::format("attempt {}", i)));
  EXPECT_EQ(obs.priority.size(), 32u);
  EXPECT_EQ(obs.dropped, 8u);
  auto [tx, rx] = base::make_channel<ClientMsg>(64);
  flush_obs(obs, tx, "s1", clock.now(), false);
  const auto sent = keys(rx);
  ASSERT_EQ(sent.size(), 33u);
  EXPECT_EQ(sent.front(), "encode_restart=attempt 8");
  EXPECT_EQ(sent[31], "encode_restart=attempt 39");
  // The eviction report comes last and clears the count once it is sent.
  EXPECT_EQ(sent.back(), "obs_back=evicted=8 queue_limit");
  EXPECT_EQ(obs.dropped, 0u);
}

TEST_F(FlushFixture, AFullChannelKeepsEverything) {
  obs.push(row("encode_fail", "encode_fail", "x"));
  obs.push(row("pli", "pli:idr", "forced idr for v"));
  obs.dropped = 3;
  // The single slot is already taken, so nothing fits; the flush leaves both lists and the
  // eviction count as they were.
  auto [tx, rx] = base::make_channel<ClientMsg>(1);
  ASSERT_TRUE(tx.try_send(row("filler", "filler")));
  flush_obs(obs, tx, "s1", clock.now(), true);
  EXPECT_EQ(obs.priority.size(), 1u);
  EXPECT_EQ(obs.merged.size(), 1u);
  EXPECT_EQ(obs.dropped, 3u);
}

TEST_F(FlushFixture, MergedRowsWaitForTheirDeadlineOrAnUrgentFlush) {
  // Two rows with one fingerprint merge into a single row, sent as "n=2" ahead of the detail.
  obs.push(row("pli", "pli:idr", "forced idr for v"));
  obs.push(row("pli", "pli:idr", "forced idr for v"));
  auto [tx, rx] = base::make_channel<ClientMsg>(64);
  flush_obs(obs, tx, "s1", clock.now(), false);
  EXPECT_TRUE(keys(rx).empty());

  clock.advance(10s);
  obs.push(row("ice_fail", "ice_fail:disconnected", "v"));
  // An urgent row also pushes out merged rows that are not yet due, and clears their deadline.
  flush_obs(obs, tx, "s1", clock.now(), is_urgent_code("ice_fail"));
  EXPECT_EQ(keys(rx), (std::vector<std::string>{"ice_fail:disconnected=v", "pli:idr=n=2 forced idr for v"}));
  EXPECT_FALSE(obs.merge_deadline);

  obs.push(row("abr", "abr", "a"));
  // A lone merged row is due 300 s after it was pushed: at 299 s it waits, at 300 s it goes,
  // without an "n=" count.
  clock.advance(299s);
  flush_obs(obs, tx, "s1", clock.now(), false);
  EXPECT_TRUE(keys(rx).empty());
  clock.advance(1s);
  flush_obs(obs, tx, "s1", clock.now(), false);
  EXPECT_EQ(keys(rx), (std::vector<std::string>{"abr=a"}));
}

TEST_F(FlushFixture, MergedRowsNeedRoomForAllOfThemAndFourMore) {
  for (const auto* fp : {"pli:idr", "isolate:on", "abr"}) obs.push(row("x", fp));
  // Three merged rows need 3 + 4 = 7 free slots: with 6 nothing is sent and the rows stay queued,
  // and with 7 all three go.
  for (const std::size_t free : {6u, 7u}) {
    SCOPED_TRACE(free);
    auto [tx, rx] = base::make_channel<ClientMsg>(free);
    flush_obs(obs, tx, "s1", clock.now(), true);
    EXPECT_EQ(keys(rx).size(), free == 6 ? 0u : 3u);
  }
  EXPECT_TRUE(obs.merged.empty());
  EXPECT_FALSE(obs.merge_deadline);
}

TEST_F(FlushFixture, NoEvictionReportWhileMergedRowsWaitAndNothingIsDue) {
  obs.push(row("pli", "pli:idr"));
  obs.dropped = 2;
  auto [tx, rx] = base::make_channel<ClientMsg>(64);
  flush_obs(obs, tx, "s1", clock.now(), false);
  // While merged rows wait and nothing is due, the eviction report waits too, and `dropped` keeps
  // its 2.
  EXPECT_TRUE(keys(rx).empty());
  EXPECT_EQ(obs.dropped, 2u);
}

TEST(EngineTelemetry, NoSessionIdRecordsNothing) {
  test::EngineHarness h;
  const auto queued = h.on_engine([](Engine& e) {
    // Without a session id, the row is not queued at all.
    e.telemetry("encode_fail", "encode_fail", "x");
    return e.obs.priority.size();
  });
  EXPECT_EQ(queued, 0u);
}

TEST(EngineTelemetry, ARowWithoutALinkWaitsAndGoesAtTheFlushAboutOneSecondAfterALinkAppears) {
  test::EngineHarness h;
  auto [tx, rx] = base::make_channel<ClientMsg>(64);
  h.on_engine([&](Engine& e) {
    e.session_id = "s1";
    e.telemetry("boot", "boot", "windows\tx86_64");
    EXPECT_EQ(e.obs.priority.size(), 1u);
  });
  // A link arrives without an urgent flush: the flush timer takes the row 1 s later.
  h.on_engine([&](Engine& e) { e.signal_tx = tx; });
  // One more pass of the loop, which arms the flush timer.
  h.on_engine(
      [](Engine& e) { (void)e.links.hint_tx.try_send(PeerHint{.peer_id = "v", .hint = PeerHint::KeyFrame{}}); });
  // The flush timer is armed for one second after the link appeared.
  ASSERT_TRUE(h.wait_armed_in(1s));
  EXPECT_FALSE(rx.try_recv());
  h.advance(1s);
  auto sent = rx.recv_for(30s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, telemetry_row("s1", "boot", "boot", "windowsx86_64"));
  // Drops the engine's sender so that the engine no longer holds the test's channel.
  h.on_engine([](Engine& e) { e.signal_tx.reset(); });
}

}  // namespace
}  // namespace velto::rtc::engine
