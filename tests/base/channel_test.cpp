/*
 * Tests the bounded and unbounded channels and the Latest cell, from plain threads and from
 * Boost.Asio coroutines. A channel's sender and receiver are made together; senders can be copied,
 * and the channel closes when the receiver closes or every sender is gone. Queued items stay
 * readable after either kind of close. Failed sends hand their item back, cancelled operations
 * neither take nor queue an item, and a wake ends a wait without an item. Latest holds a value
 * with a version that rises on each set, and callers wait for a version past the one they saw.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/latest.hpp"
#include "tests/support/run_awaitable.hpp"

namespace velto::base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

template <typename F>
void run_coroutine(F f) {
  test::run_awaitable(f());
}

TEST(Channel, TrySendAndFreeSlots) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.free_slots(), 2u);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // A full channel refuses the send and returns the item inside the error.
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError::Full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(tx.free_slots(), 0u);
  EXPECT_EQ(rx.try_recv(), 1);
  // Receiving one item frees one slot.
  EXPECT_EQ(tx.free_slots(), 1u);
}

TEST(Channel, QueuedItemsSurviveEveryClose) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // Closing from the receiver end refuses new sends but keeps the two queued items.
  rx.close();
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TrySendError::Closed);
  EXPECT_EQ(tx.send(4).error(), 4);  // a failed send hands its item back
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  // Closed is reported only once the queue is drained.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);

  auto [tx2, rx2] = make_channel<int>(4);
  ASSERT_TRUE(tx2.try_send(7));
  { auto dropped = std::move(tx2); }
  EXPECT_FALSE(rx2.is_closed());
  EXPECT_EQ(rx2.recv(), 7);
  EXPECT_TRUE(rx2.is_closed());
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Channel, BlockedSenderIsReleasedWhenTheReceiverCloses) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The thread's copy of tx blocks, since the one slot is full.
  auto blocked = std::async(std::launch::async, [tx = tx]() mutable { return tx.send(2); });
  // Still no result after 50 ms shows the send is waiting rather than failed.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  rx.close();
  EXPECT_EQ(blocked.get().error(), 2);
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 8, kEach = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto last = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    // Items of different producers interleave, but each producer's counter must arrive in order
    // and with none lost.
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, RecvTimesOut) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.recv_for(20ms).error(), RecvTimeoutError::Timeout);
  { auto gone = std::move(tx); }
  // With no sender left, the wait reports Closed rather than Timeout.
  EXPECT_EQ(rx.recv_for(1s).error(), RecvTimeoutError::Closed);
}

TEST(Channel, AsyncReceiveFromAnotherThread) {
  auto [tx, rx] = make_channel<int>(4);
  // Moving tx into the thread makes it the only sender, so async_recv yields empty after the
  // 1000th item and the loop ends.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  int expected = 0;
  run_coroutine([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.async_recv()) EXPECT_EQ(*v, expected++);
  });
  producer.join();
  EXPECT_EQ(expected, 1000);
}

TEST(Channel, AsyncSendWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  std::thread consumer([rx = std::move(rx)]() mutable {
    for (int i = 0; i < 500; ++i) EXPECT_EQ(rx.recv(), i);
  });
  run_coroutine([&]() -> asio::awaitable<void> {
    // The single slot makes most sends wait until the consumer takes an item.
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(co_await tx.async_send(i));
    // The consumer leaves after 500: the next send fails and hands the item back.
    consumer.join();
    // The consumer's receiver is destroyed with its thread, so this send is refused and 9 comes
    // back.
    EXPECT_EQ((co_await tx.async_send(9)).error(), 9);
  });
}

// A receive that loses a race against a timer must not take the item: the
// next receive gets it.
TEST(Channel, CancelledReceiveTakesNothing) {
  auto [tx, rx] = make_channel<int>(4);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 200; ++round) {
      asio::steady_timer timer(ex, 0ms);
      // Both become ready in the same turn of the loop: the send is posted
      // to land while the receive waits.
      asio::post(ex, [&tx = tx, round] { ASSERT_TRUE(tx.try_send(round)); });
      // The 0 ms timer and the posted send race; whichever wins, the round's item must be received
      // exactly once.
      auto result = co_await (rx.async_recv() || timer.async_wait(asio::use_awaitable));
      if (result.index() == 0) {
        EXPECT_EQ(std::get<0>(result), round);
      } else {
        // The timer won, so the item must still be queued; the 5 s limit only ends the wait if it
        // was lost.
        asio::steady_timer limit(ex, 5s);
        auto again = co_await (rx.async_recv() || limit.async_wait(asio::use_awaitable));
        if (again.index() != 0) {
          ADD_FAILURE() << "the item of round " << round << " was lost";
          co_return;
        }
        EXPECT_EQ(std::get<0>(again), round);
      }
    }
  });
}

TEST(Channel, CancelledSendQueuesNothing) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  run_coroutine([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // The slot is full, so the timer wins after 10 ms, and the cancelled send must not leave 2 in
    // the queue.
    auto result = co_await (tx.async_send(2) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(result.index(), 1u);
  });
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

// The receiver's wake: a signal given from another thread ends a wait as an
// item would, is seen once, stays pending while nobody waits, and neither
// keeps the channel open nor takes an item's place.
TEST(Channel, WakeEndsAWaitWithoutAnItem) {
  auto [tx, rx] = make_channel<int>(1);
  // The wake comes from the receiver and starts with no signal pending.
  auto wake = rx.wake();
  EXPECT_FALSE(wake.try_take());
  run_coroutine([&]() -> asio::awaitable<void> {
    std::thread waker([wake]() mutable { wake.notify(); });
    // Returns once the other thread's notify lands, though no item is queued.
    co_await rx.async_wait_ready();
    waker.join();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    EXPECT_TRUE(wake.try_take());
    EXPECT_FALSE(wake.try_take()) << "one signal is taken once";
  });
  // Given while nobody waits, twice: one signal pending, the item still fits.
  wake.notify();
  wake.notify();
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_TRUE(wake.try_take());
  EXPECT_FALSE(wake.try_take());
  EXPECT_EQ(rx.try_recv(), 7);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed) << "the wake is no sender";
  // A default-made wake belongs to no channel: notify does nothing and nothing is ever taken.
  ChannelWake<int> unbound;
  unbound.notify();
  EXPECT_FALSE(unbound.try_take());
}

TEST(Channel, UnboundedNeverRefuses) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  // try_send never reports Full, and every item is held.
  EXPECT_EQ(rx.size(), 10000u);
}

TEST(Latest, VersionsAndWakeups) {
  Latest<std::string> cell("a");
  // A new cell starts at version 0, and each set raises it by one.
  EXPECT_EQ(cell.get().version, 0u);
  std::thread writer([cell]() mutable {
    std::this_thread::sleep_for(10ms);
    cell.set("b");
  });
  // Waits for a version other than 0 until the deadline; the writer's set after 10 ms ends the
  // wait.
  const auto seen = cell.wait_changed_until(0, std::chrono::steady_clock::now() + 10s);
  writer.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value, "b");
  EXPECT_EQ(seen->version, 1u);
  // Nothing is set after version 1, so the wait reaches its 10 ms deadline and returns empty.
  EXPECT_FALSE(cell.wait_changed_until(1, std::chrono::steady_clock::now() + 10ms));

  run_coroutine([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The set is posted, so it runs only after the coroutine has begun waiting for a version past
    // 1.
    asio::post(ex, [&] { cell.set("c"); });
    const auto next = co_await cell.async_changed(1);
    EXPECT_EQ(next.value, "c");
    EXPECT_EQ(next.version, 2u);
  });
}

// Only a wait begun before a set() sees it, and a wait that loses a race
// with a timer is withdrawn cleanly.
TEST(Latest, WakesOnlyThoseAlreadyWaiting) {
  asio::io_context io;
  Latest<std::uint64_t> cell;
  bool early = false;
  // The seen version is read when async_changed is called, before set(1), so the wait completes
  // once the context runs.
  asio::co_spawn(io, cell.async_changed(cell.version()),
                 [&](std::exception_ptr e, Versioned<std::uint64_t>) { early = !e; });
  cell.set(1);
  io.run();
  EXPECT_TRUE(early);

  bool late = false;
  asio::co_spawn(io, cell.async_changed(cell.version()),
                 [&](std::exception_ptr e, Versioned<std::uint64_t>) { late = !e; });
  // restart is needed because run returned when it ran out of work.
  io.restart();
  // Started at version 1 with no set since, the wait is still pending after poll.
  io.poll();
  EXPECT_FALSE(late);
  // A set after the wait began releases it on the next poll.
  cell.set(2);
  io.poll();
  EXPECT_TRUE(late);

  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // Nothing sets the cell, so the timer wins and the changed-wait is cancelled.
        auto r = co_await (cell.async_changed(cell.version()) || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace velto::base
