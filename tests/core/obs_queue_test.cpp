/*
 * Tests ObsQueue. The queue sends observation messages either to a priority ring or to a merged
 * list of entries keyed by event and fingerprint, where each entry keeps a repeat count. It also
 * keeps a saturating dropped counter and a merge deadline taken from an injected clock.
 * ManualClock makes the deadline predictable, because tests move time with advance and compare
 * against now. push accepts any ClientMsg but acts only on Obs, and peek_merged renders an entry
 * with its count folded into msg. The later tables pin is_priority_obs, which chooses between ring
 * and list, and obs_key.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>
#include <string>

#include "base/text.hpp"
#include "core/obs_queue.hpp"
#include "tests/support/client_msg_print.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using Obs = ClientMsg::Obs;

// Fixes session, release and os so that tests vary only event, fingerprint and msg.
Obs row(std::string event, std::optional<std::string> fingerprint = std::nullopt,
        std::optional<std::string> msg = std::nullopt) {
  return Obs{.session = "s",
             .event = std::move(event),
             .fingerprint = std::move(fingerprint),
             .msg = std::move(msg),
             .release = "0.6.5",
             .os = "windows"};
}

// Dereferences get_if without a check; callers pass only Obs messages.
const Obs& obs_of(const ClientMsg& msg) { return *msg.get_if<Obs>(); }

// 33 boot rows go into a 32-slot ring. The first row, "0", is pushed out, so the ring holds "1" to
// "32" and dropped counts one. Priority rows touch neither the merged list nor the deadline.
TEST(ObsQueue, PriorityRingKeepsTheLast32) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  for (int i = 0; i < 33; ++i) queue.push(row("boot", "boot", std::to_string(i)));
  ASSERT_EQ(queue.priority.size(), 32u);
  EXPECT_EQ(obs_of(queue.priority.front()).msg, "1");
  EXPECT_EQ(obs_of(queue.priority.back()).msg, "32");
  EXPECT_EQ(queue.dropped, 1u);
  EXPECT_TRUE(queue.merged.empty());
  EXPECT_EQ(queue.merge_deadline, std::nullopt);
}

// Five repeats give one entry with count 5, and its msg is replaced by the newest, "m5".
TEST(ObsQueue, RepeatsFoldIntoOneEntryHoldingTheNewest) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  for (int i = 1; i <= 5; ++i) queue.push(row("pli", "pli:idr", "m" + std::to_string(i)));
  ASSERT_EQ(queue.merged.size(), 1u);
  EXPECT_EQ(queue.merged[0].count, 5u);
  EXPECT_EQ(obs_of(queue.merged[0].msg).msg, "m5");
  const auto peeked = queue.peek_merged();
  ASSERT_TRUE(peeked);
  // The peeked copy has the count folded in as "n=5 m5"; every other field is unchanged.
  EXPECT_EQ(*peeked, ClientMsg(row("pli", "pli:idr", "n=5 m5")));
  // Peeking does not remove.
  EXPECT_EQ(queue.peek_merged(), peeked);
  EXPECT_EQ(queue.merged.size(), 1u);
}

// The key is the (event, fingerprint) pair, and an absent fingerprint differs from "abr". A
// matching push replaces the stored message with the whole newest one, including session "t" and
// its absent release.
TEST(ObsQueue, RowsDifferByEventAndFingerprintOnly) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  queue.push(row("abr", "abr"));
  queue.push(row("abr"));          // no fingerprint: another row
  queue.push(row("abr", "abr2"));  // other fingerprint: another row
  auto other_session = row("abr", "abr", "x");
  other_session.session = "t";
  other_session.release = std::nullopt;
  queue.push(other_session);  // same row as the first: session, msg and release do not count
  ASSERT_EQ(queue.merged.size(), 3u);
  EXPECT_EQ(queue.merged[0].count, 2u);
  EXPECT_EQ(queue.merged[0].msg, ClientMsg(other_session));
  EXPECT_EQ(queue.merged[1].count, 1u);
  EXPECT_EQ(queue.merged[2].count, 1u);
}

// abr:0 is pushed three times, then abr:1 to abr:11 fill the list to 12 entries. abr:12 evicts
// abr:0 from the front, and its count of 3 is added to dropped.
TEST(ObsQueue, ThirteenthDistinctRowEvictsTheOldestWithItsCount) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  for (int i = 0; i < 3; ++i) queue.push(row("abr", "abr:0"));
  for (int i = 1; i < 12; ++i) queue.push(row("abr", "abr:" + std::to_string(i)));
  ASSERT_EQ(queue.merged.size(), 12u);
  EXPECT_EQ(queue.dropped, 0u);
  queue.push(row("abr", "abr:12"));
  ASSERT_EQ(queue.merged.size(), 12u);
  EXPECT_EQ(queue.dropped, 3u);
  EXPECT_EQ(obs_of(queue.merged.front().msg).fingerprint, "abr:1");
  EXPECT_EQ(obs_of(queue.merged.back().msg).fingerprint, "abr:12");
}

// Offer, Bye and even ObsBatch are ignored, so the queue still compares equal to a fresh one.
TEST(ObsQueue, OtherKindsOfMessageChangeNothing) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  queue.push(ClientMsg::Offer{.to = "p", .sdp = "v=0"});
  queue.push(ClientMsg::Bye{});
  queue.push(ClientMsg::ObsBatch{.session = "s", .rows = {{.event = "boot"}}});
  EXPECT_EQ(queue, ObsQueue(clock));
  EXPECT_EQ(queue.peek_merged(), std::nullopt);
}

// The deadline becomes now + 300s only when a merged entry arrives while no deadline is set. Later
// repeats and new entries leave it alone. After the reset, the next entry gives t0 + 15s + 300s =
// t0 + 315s.
TEST(ObsQueue, DeadlineIsSetByTheFirstNewEntryOnly) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  const auto t0 = clock.now();
  queue.push(row("boot", "boot"));  // priority rows leave it alone
  EXPECT_EQ(queue.merge_deadline, std::nullopt);
  queue.push(row("pli", "pli:idr"));
  EXPECT_EQ(queue.merge_deadline, t0 + 300s);
  clock.advance(10s);
  queue.push(row("pli", "pli:idr"));  // a repeat
  queue.push(row("abr", "abr"));      // a new entry while one waits
  EXPECT_EQ(queue.merge_deadline, t0 + 300s);
  // What the engine's flush does once every merged row went out.
  queue.merged.clear();
  // Clearing the deadline is what allows the next merged push to start a new one.
  queue.merge_deadline.reset();
  clock.advance(5s);
  queue.push(row("abr", "abr"));
  EXPECT_EQ(queue.merge_deadline, t0 + 315s);
}

// The count stops at kMax instead of wrapping. Then abr:1 to abr:11 fill the list and abr:12
// evicts abr:0 with its count of kMax, so 5 + kMax saturates at kMax. Finally, 33 boot rows
// overflow the ring by one, and dropped stays at kMax.
TEST(ObsQueue, CountersSaturate) {
  base::ManualClock clock;
  ObsQueue queue(clock);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  queue.push(row("abr", "abr:0"));
  queue.merged[0].count = kMax - 1;
  queue.push(row("abr", "abr:0"));
  queue.push(row("abr", "abr:0"));
  EXPECT_EQ(queue.merged[0].count, kMax);
  queue.dropped = 5;
  for (int i = 1; i <= 12; ++i) queue.push(row("abr", "abr:" + std::to_string(i)));
  EXPECT_EQ(queue.dropped, kMax);
  queue.dropped = kMax;
  for (int i = 0; i < 33; ++i) queue.push(row("boot", "boot"));
  EXPECT_EQ(queue.dropped, kMax);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// count is written straight into the single merged entry before peeking, so any value can be
// tested without pushing that many rows.
struct PeekCase {
  const char* name;
  std::optional<std::string> msg;
  std::uint32_t count;
  std::optional<std::string> peeked;
  friend void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.name; }
};

class ObsQueuePeek : public testing::TestWithParam<PeekCase> {};

// Besides the exact text, the peeked msg must be valid UTF-8 and at most 700 characters long.
TEST_P(ObsQueuePeek, FoldsTheCountIntoMsg) {
  const auto& c = GetParam();
  base::ManualClock clock;
  ObsQueue queue(clock);
  queue.push(row("abr", "abr", c.msg));
  queue.merged[0].count = c.count;
  const auto peeked = queue.peek_merged();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(obs_of(*peeked).msg, c.peeked);
  if (c.peeked) {
    EXPECT_TRUE(base::is_valid_utf8(*c.peeked));
    EXPECT_LE(base::utf8_length(*obs_of(*peeked).msg), 700u);
  }
  // Everything but msg is copied unchanged.
  auto expected = row("abr", "abr", c.peeked);
  EXPECT_EQ(*peeked, ClientMsg(expected));
}

// A count of 1 leaves msg as it is, absent or not. A larger count prefixes "n=<count> ", with an
// absent msg read as empty. The result is cut to 700 code points on character boundaries. Traces:
// 700 é with count 12 keeps the 5-character prefix plus 695 é. 698 emoji with count 2 keep "n=2 "
// plus 696 emoji. 695 'b' with count 99 is exactly 700, so nothing is cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObsQueuePeek,
    testing::Values(PeekCase{"count_one_keeps_absent_msg", std::nullopt, 1, std::nullopt},
                    PeekCase{"count_one_keeps_msg", "x", 1, "x"},
                    PeekCase{"absent_msg_ends_in_a_blank", std::nullopt, 3, "n=3 "},
                    PeekCase{"empty_msg", "", 2, "n=2 "}, PeekCase{"largest_count", "m", 4294967295u, "n=4294967295 m"},
                    PeekCase{"ascii_cut_to_700", std::string(700, 'a'), 12, "n=12 " + std::string(695, 'a')},
                    PeekCase{"two_byte_characters_never_split", repeat("é", 700), 12, "n=12 " + repeat("é", 695)},
                    PeekCase{"four_byte_characters_never_split", repeat("😀", 698), 2, "n=2 " + repeat("😀", 696)},
                    PeekCase{"exactly_700_kept", std::string(695, 'b'), 99, "n=99 " + std::string(695, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

struct PriorityCase {
  const char* name;
  std::string event;
  std::string key;
  bool priority;
  friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }
};

class IsPriorityObs : public testing::TestWithParam<PriorityCase> {};

TEST_P(IsPriorityObs, Classifies) { EXPECT_EQ(is_priority_obs(GetParam().event, GetParam().key), GetParam().priority); }

// An event ending in "_fail" is priority whatever the key, and a key starting with "ice_fail" is
// priority too. Other rules match exact names or prefixes case-sensitively, down to the last
// colon: "ice:restart" works as a prefix but "ice:restar" does not, "encode_key:sps:" needs its
// trailing colon, and "ice:nat" must match exactly. Key rules apply whatever the event, so pli
// with "ice:nat" is priority.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsPriorityObs,
    testing::Values(
        PriorityCase{"fail_event_any_key", "encode_fail", "whatever", true},
        PriorityCase{"bare_fail_suffix", "_fail", "x", true},
        PriorityCase{"fail_without_underscore", "fail", "fail", false},
        PriorityCase{"fail_in_the_middle", "x_fail_y", "x", false},
        PriorityCase{"ice_fail_key_prefix", "ice", "ice_fail:disconnected", true},
        PriorityCase{"ice_fail_key_longer", "ice", "ice_failure", true},
        PriorityCase{"ice_fai_key", "ice", "ice_fai", false}, PriorityCase{"boot", "boot", "boot", true},
        PriorityCase{"boot_capital", "Boot", "Boot", false}, PriorityCase{"boot_longer", "boots", "boots", false},
        PriorityCase{"event_rule_ignores_key", "probe", "anything", true},
        PriorityCase{"first_frame", "first_frame", "first_frame", true},
        PriorityCase{"viewer_join", "viewer_join", "x", true},
        PriorityCase{"encode_restart_detail", "encode_restart", "encode_restart:no_gpu", true},
        PriorityCase{"ice_restart_prefix", "ice", "ice:restart:2", true},
        PriorityCase{"ice_restar", "ice", "ice:restar", false},
        PriorityCase{"ice_connected", "ice", "ice:connected", true},
        PriorityCase{"ice_need_reason", "ice", "ice:need:failed", true},
        PriorityCase{"ice_stun_merged", "ice", "ice:stun", false},
        PriorityCase{"encode_apply", "encode_ok", "encode:apply", true},
        PriorityCase{"encode_ok_prefix_needs_colon", "x", "encode_ok:respawn", true},
        PriorityCase{"encode_okx", "x", "encode_okx", false},
        PriorityCase{"sps_prefix_with_more", "encode_key", "encode_key:sps:42c028", true},
        PriorityCase{"sps_prefix_exact", "encode_key", "encode_key:sps:", true},
        PriorityCase{"sps_without_last_colon", "encode_key", "encode_key:sps", false},
        PriorityCase{"encode_key_rate", "encode_key", "encode_key:rate", false},
        PriorityCase{"encode_key_exact", "encode_key", "encode_key", true},
        PriorityCase{"encode_key_nosps", "encode_key", "encode_key:nosps", true},
        PriorityCase{"encode_key_nospsx", "encode_key", "encode_key:nospsx", false},
        PriorityCase{"encode_key_bframe", "encode_key", "encode_key:bframe", true},
        PriorityCase{"ice_nat", "ice", "ice:nat", true}, PriorityCase{"ice_nat_plus_letter", "ice", "ice:nats", false},
        PriorityCase{"ice_blocked", "ice", "ice:blocked", true},
        PriorityCase{"key_rules_ignore_event", "pli", "ice:nat", true}, PriorityCase{"pli", "pli", "pli:idr", false},
        PriorityCase{"isolate", "isolate", "isolate:on", false}, PriorityCase{"abr", "abr", "abr", false},
        PriorityCase{"obs_back", "obs_back", "obs_back", false}, PriorityCase{"empty", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fingerprint is used whenever it is present, even when empty; otherwise the event is used.
TEST(ObsKey, FingerprintElseEvent) {
  EXPECT_EQ(obs_key(row("ice", "ice:nat")), "ice:nat");
  EXPECT_EQ(obs_key(row("ice")), "ice");
  EXPECT_EQ(obs_key(row("ice", "")), "");
}

}  // namespace
}  // namespace velto::core
