// The window's background worker "velto-ui-bg" when a job throws: the job is
// reported and hands on an empty result, and the jobs behind it still run.

#include "app/ui/kit/executor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace velto::ui::kit {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolBackground, WorkThatThrowsGivesAnEmptyResultAndTheWorkerGoesOn) {
  test::LogCapture log;
  base::ManualClock clock;
  UiExecutor ui(clock);
  std::mutex mutex;
  std::condition_variable posted;
  bool woken = false;
  ui.set_wake([&] {
    std::lock_guard lock(mutex);
    woken = true;
    posted.notify_all();
  });
  ThreadPoolBackground background;

  std::vector<std::optional<int>> results;
  run_in_background(
      background, ui.poster(), []() -> std::optional<int> { throw std::runtime_error("grab broke"); },
      [&](std::optional<int> r) { results.push_back(r); });
  run_in_background(
      background, ui.poster(), [] { return std::optional<int>(7); },
      [&](std::optional<int> r) { results.push_back(r); });

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (results.size() < 2) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(posted.wait_until(lock, deadline, [&] { return woken; })) << "the results never came";
    woken = false;
    lock.unlock();
    ui.run_ready();
  }
  EXPECT_EQ(results, (std::vector<std::optional<int>>{std::nullopt, 7}));
  EXPECT_EQ(log.count("uncaught exception on thread velto-ui-bg: grab broke"), 1u);
}

// On the window thread itself, a posted job or a timer that throws is lost
// alone: the window goes on and so do the jobs after it.
TEST(UiExecutor, AJobThatThrowsEndsOnlyItself) {
  test::LogCapture log;
  base::ManualClock clock;
  UiExecutor ui(clock);
  std::vector<int> ran;
  ui.post([] { throw std::runtime_error("draw broke"); });
  ui.post([&] { ran.push_back(1); });
  ui.call_after(10ms, [] { throw std::runtime_error("tick broke"); });
  ui.call_after(10ms, [&] { ran.push_back(2); });
  EXPECT_EQ(ui.run_ready(), 2u);
  clock.advance(10ms);
  EXPECT_EQ(ui.run_ready(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(log.count(": draw broke"), 1u);
  EXPECT_EQ(log.count(": tick broke"), 1u);
}

}  // namespace
}  // namespace velto::ui::kit
