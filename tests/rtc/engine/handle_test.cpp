/*
 * Tests two parts of the engine's plumbing. The first is how `emit` puts events into the bounded
 * event channel, counting any it drops in a `DropCounter`. The second is how destroying the handle
 * returned by `spawn_engine_thread` shuts the engine thread down. That shutdown sends `Shutdown`
 * on the command channel and then waits for the thread, and the send and the join share a single
 * time limit. The emit tests fill a channel up front or destroy its receiver, so that every later
 * `emit` hits a full or gone window.
 */
#include "rtc/engine/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "rtc/engine/emit.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Parsed once for the whole file; the dereference relies on "ABC123" being a valid room code.
const core::RoomCode kRoom = *core::RoomCode::parse("ABC123");

TEST(EngineEmit, AFullChannelWarnsOnTheFirstAndEvery128thDrop) {
  velto::test::LogCapture logs;
  auto [tx, rx] = base::make_channel<EngineEvent>(kEventCapacity);
  // Fill the channel to capacity so that every one of the 300 emits below finds it full.
  for (std::size_t i = 0; i < kEventCapacity; ++i) ASSERT_TRUE(tx.try_send(EngineEvent::Viewers{i}));
  base::log::DropCounter drops;
  for (int i = 1; i <= 300; ++i) {
    // Every emit drops, so the total after emit `i` is `i`; the warnings fall at totals 1, 129 and
    // 257, all odd `i`, so each one names the PeerLeft kind even though the Log drops count toward
    // the same total.
    emit(tx, i % 2 == 0 ? EngineEvent(EngineEvent::Log{"x"}) : EngineEvent(EngineEvent::PeerLeft{"p"}), drops);
  }
  EXPECT_EQ(drops.total(), 300u);
  EXPECT_EQ(logs.messages(base::log::Level::Warn, "velto_rtc::engine"),
            (std::vector<std::string>{"ev full, dropped peer_left telemetry (total=1)",
                                      "ev full, dropped peer_left telemetry (total=129)",
                                      "ev full, dropped peer_left telemetry (total=257)"}));
  EXPECT_EQ(rx.size(), kEventCapacity);  // nothing more was queued
}

TEST(EngineEmit, BlockingKindsWaitForRoomAndAreNeverCounted) {
  velto::test::LogCapture logs;
  auto [tx, rx] = base::make_channel<EngineEvent>(2);
  ASSERT_TRUE(tx.try_send(EngineEvent::Viewers{1}));
  ASSERT_TRUE(tx.try_send(EngineEvent::Viewers{2}));
  base::log::DropCounter drops;
  // The window takes one event; the blocked Ended goes in behind it.
  std::thread window([&rx] { EXPECT_TRUE(rx.recv()); });
  // Blocks until the window thread's receive makes room, so it is called after the thread is
  // started.
  emit(tx, EngineEvent::Ended{7}, drops);
  window.join();
  // The blocked event goes in behind what was already queued, not ahead of it.
  EXPECT_EQ(rx.try_recv(), EngineEvent(EngineEvent::Viewers{2}));
  EXPECT_EQ(rx.try_recv(), EngineEvent(EngineEvent::Ended{7}));
  EXPECT_EQ(drops.total(), 0u);
}

TEST(EngineEmit, AGoneWindowCountsDropsButNeverLogs) {
  velto::test::LogCapture logs;
  auto channel = std::make_optional(base::make_channel<EngineEvent>(4));
  EventSender tx = channel->first;
  // Destroys both original ends, leaving the copied `tx` as a sender whose receiver is gone.
  channel.reset();
  base::log::DropCounter drops;
  emit(tx, EngineEvent::Log{"a"}, drops);
  emit(tx, EngineEvent::Starting{.epoch = 1, .room = kRoom}, drops);
  emit(tx, EngineEvent::Error{"e"}, drops);
  EXPECT_EQ(drops.total(), 1u);  // the Log only
  EXPECT_TRUE(logs.messages(base::log::Level::Warn, "velto_rtc::engine").empty());
}

TEST(EngineEmit, TheProcessCounterIsTheDefault) {
  auto channel = std::make_optional(base::make_channel<EngineEvent>(1));
  EventSender tx = channel->first;
  channel.reset();
  // The process-wide counter also holds drops from other tests, so only the increase is checked.
  const auto before = dropped_events().total();
  emit(tx, EngineEvent::Nat{true});
  EXPECT_EQ(dropped_events().total(), before + 1);
}

TEST(EngineHandle, DropReturnsOnceTheEngineHasEnded) {
  std::atomic<bool> got_shutdown{false};
  {
    // Destroying `spawned` at the end of this scope sends `Shutdown` and waits for the body to
    // return.
    auto spawned = spawn_engine_thread([&](CommandReceiver commands, EventSender) {
      auto command = commands.recv();
      got_shutdown = command && command->is<EngineCommand::Shutdown>();
    });
  }
  // Read after the scope closes: the body had already seen `Shutdown` by the time the handle's
  // destructor returned.
  EXPECT_TRUE(got_shutdown);
}

TEST(EngineHandle, DropReturnsAtOnceWhenTheEngineNeverRan) {
  // As when the runtime cannot be built: the body ends, taking the receiver.
  std::promise<void> gone;
  auto spawned = std::make_optional(spawn_engine_thread([&](CommandReceiver commands, EventSender) {
    { auto dropped = std::move(commands); }
    gone.set_value();
  }));
  gone.get_future().wait();
  // With the receiver gone, a send fails instead of queueing.
  EXPECT_FALSE(spawned->commands.send(EngineCommand::Stop{}));
  const auto before = Clock::now();
  spawned.reset();
  // The handle's destructor must not spend its wait on an engine that is already gone.
  EXPECT_LT(Clock::now() - before, 1s);
}

TEST(EngineHandle, DropGivesUpOnAStuckEngineWithAFullCommandChannel) {
  // The engine takes no command; the window filled the channel. Neither the
  // Shutdown send nor the join may hold the exit past the limit.
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr auto kLimit = 1s;
  auto spawned =
      std::make_optional(spawn_engine_thread([released](CommandReceiver, EventSender) { released.wait(); }, kLimit));
  // With the command channel full, the `Shutdown` send cannot complete, so it uses up the time
  // limit.
  for (std::size_t i = 0; i < kCommandCapacity; ++i) ASSERT_TRUE(spawned->commands.try_send(EngineCommand::Stop{}));
  const auto before = Clock::now();
  spawned.reset();
  const auto took = Clock::now() - before;
  EXPECT_GE(took, kLimit);
  // One limit for both, not one for the send and another for the join.
  EXPECT_LT(took, 2 * kLimit);
  // Lets the stuck thread finish once the handle has given up on it.
  release.set_value();
}

TEST(EngineHandle, TheExitWaitIsTwoSeconds) { EXPECT_EQ(kShutdownWait, 2s); }

}  // namespace
}  // namespace velto::rtc::engine
