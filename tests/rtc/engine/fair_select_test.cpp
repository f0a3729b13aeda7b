/*
 * Tests fair_select over channel and deadline sources: ready sources win about equally often, a
 * source that is always ready starves none of the others, and the select waits for whichever
 * source becomes ready first. A losing channel wait takes no item, a deadline fires on the manual
 * clock, and an ended channel yields an empty optional. The result is indexed by source position,
 * read through index() and std::get.
 */
#include "rtc/engine/fair_select.hpp"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/post.hpp>

#include "tests/support/run_awaitable.hpp"
#include "tests/webrtc/manual_scheduler.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Ten channels of ints, as many as the run loop has branches.
struct TenChannels {
  TenChannels() {
    // Unbounded channels, so one source can hold 100000 queued items without try_send refusing.
    for (auto& c : channels) c.emplace(base::make_unbounded_channel<int>());
  }
  base::Sender<int>& tx(std::size_t i) { return channels[i]->first; }
  // The source keeps a pointer into channels, so TenChannels must outlive every select built from
  // it.
  ChannelSource<int> source(std::size_t i) { return ChannelSource<int>(&channels[i]->second); }

  std::array<std::optional<std::pair<base::Sender<int>, base::Receiver<int>>>, 10> channels;
};

// New sources are built on each call; the returned index, 0 to 9, is the position of the winning
// source.
awaitable<std::size_t> select_ten(FastRandom& random, TenChannels& ten) {
  auto s0 = ten.source(0), s1 = ten.source(1), s2 = ten.source(2), s3 = ten.source(3), s4 = ten.source(4);
  auto s5 = ten.source(5), s6 = ten.source(6), s7 = ten.source(7), s8 = ten.source(8), s9 = ten.source(9);
  auto won = co_await fair_select(random, s0, s1, s2, s3, s4, s5, s6, s7, s8, s9);
  co_return won.index();
}

TEST(FairSelect, EveryReadySourceIsFirstAboutEquallyOften) {
  TenChannels ten;
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(ten.tx(i).try_send(static_cast<int>(i)));
  FastRandom random(12345);
  std::array<int, 10> wins{};
  test::run_awaitable([&]() -> awaitable<void> {
    // With a fixed seed and ten sources that are always ready, 20000 rounds expect 2000 wins each;
    // the bounds 1700 to 2300 allow 15 percent either way.
    for (int round = 0; round < 20000; ++round) {
      const std::size_t won = co_await select_ten(random, ten);
      ++wins[won];
      // The winner consumed one item, so it is refilled to keep all ten ready next round.
      EXPECT_TRUE(ten.tx(won).try_send(static_cast<int>(won)));  // every source stays ready
    }
  }());
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(wins[i], 1700);
    EXPECT_LT(wins[i], 2300);
  }
}

TEST(FairSelect, AStormOnOneSourceStarvesNoOther) {
  TenChannels ten;
  // Source 6 is ready for the whole test; each other source holds a single item.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(ten.tx(6).try_send(i));
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 6) continue;
    ASSERT_TRUE(ten.tx(i).try_send(static_cast<int>(i)));
  }
  FastRandom random(99);
  std::array<int, 10> served_at{};
  served_at.fill(-1);
  int rounds = 0;
  test::run_awaitable([&]() -> awaitable<void> {
    int pending = 9;
    // The 1000-round cap ends the loop even if a source is never served, so the test fails rather
    // than hangs.
    while (pending > 0 && rounds < 1000) {
      const std::size_t won = co_await select_ten(random, ten);
      if (won != 6 && served_at[won] < 0) {
        served_at[won] = rounds;
        --pending;
      }
      ++rounds;
    }
  }());
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 6) continue;
    SCOPED_TRACE(i);
    EXPECT_GE(served_at[i], 0);
  }
  // Each round takes one item of some ready source, so the nine single items
  // go within a few dozen rounds although the storm is always ready.
  EXPECT_LT(rounds, 100);
}

TEST(FairSelect, WaitsForTheFirstSourceThatBecomesReady) {
  auto [tx_a, rx_a] = base::make_channel<int>(4);
  auto [tx_b, rx_b] = base::make_channel<std::string>(4);
  FastRandom random(1);
  test::ManualScheduler clock;
  const auto result = test::run_awaitable([&]() -> awaitable<std::size_t> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The item for b is posted, so it arrives only after fair_select is already waiting.
    boost::asio::post(executor, [&] { (void)tx_b.try_send("late"); });
    ChannelSource<int> a(&rx_a);
    ChannelSource<std::string> b(&rx_b);
    // A deadline of nullopt never fires, and a null receiver is never ready, so neither can win.
    DeadlineSource never(clock, std::nullopt);
    ChannelSource<int> absent(nullptr);
    auto won = co_await fair_select(random, a, b, never, absent);
    // Alternative 1 is b, the second source passed.
    EXPECT_EQ(std::get<1>(won), std::optional<std::string>("late"));
    co_return won.index();
  }());
  EXPECT_EQ(result, 1u);
  // The losing wait on `a` was withdrawn and took nothing.
  ASSERT_TRUE(tx_a.try_send(7));
  EXPECT_EQ(rx_a.try_recv(), 7);
}

TEST(FairSelect, DeadlineFiresOnTheManualClockAndChannelsStayUsable) {
  auto [tx, rx] = base::make_channel<int>(4);
  FastRandom random(3);
  test::ManualScheduler clock;
  const auto deadline = clock.now() + 12s;
  test::run_awaitable([&]() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ChannelSource<int> items(&rx);
    DeadlineSource due(clock, deadline);
    // The first advance stops 1 s short of the deadline; only the second reaches it, at exactly 12
    // s.
    boost::asio::post(executor, [&] { clock.advance(11s); });
    boost::asio::post(executor, [&] { clock.advance(1s); });
    auto first = co_await fair_select(random, items, due);
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(clock.now(), deadline);

    // The channel's withdrawn wait left nothing behind: the next select gets the item.
    DeadlineSource none(clock, std::nullopt);
    boost::asio::post(executor, [&] { (void)tx.try_send(5); });
    auto second = co_await fair_select(random, items, none);
    EXPECT_EQ(std::get<0>(second), std::optional<int>(5));
  }());
}

TEST(FairSelect, AnEndedChannelYieldsItsEnd) {
  // The optional lets the test destroy the sender while the receiver, moved out first, lives on.
  auto channel = std::make_optional(base::make_channel<int>(4));
  ASSERT_TRUE(channel->first.try_send(1));
  base::Receiver<int> rx = std::move(channel->second);
  channel.reset();  // the only sender goes
  FastRandom random(5);
  test::run_awaitable([&]() -> awaitable<void> {
    ChannelSource<int> source(&rx);
    auto first = co_await fair_select(random, source);
    EXPECT_EQ(std::get<0>(first), std::optional<int>(1));  // queued items come first
    auto end = co_await fair_select(random, source);
    // Once the queue is empty and no sender remains, an empty optional marks the end.
    EXPECT_EQ(std::get<0>(end), std::optional<int>());
  }());
}

}  // namespace
}  // namespace velto::rtc::engine
