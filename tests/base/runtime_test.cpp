#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/support/run_awaitable.hpp"

namespace velto::base {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, GivesTheResultBackOnTheCallersThread) {
  asio::thread_pool pool(1);
  test::run_awaitable([&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto ran_on = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    EXPECT_TRUE(ran_on);
    if (!ran_on) co_return;
    EXPECT_NE(*ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    // Move-only results and work that returns nothing.
    auto owned = co_await run_blocking(pool, [] { return std::make_unique<std::string>("kept"); });
    EXPECT_TRUE(owned && *owned);
    if (!owned || !*owned) co_return;
    EXPECT_EQ(**owned, "kept");
    bool touched = false;
    auto done = co_await run_blocking(pool.get_executor(), [&] { touched = true; });
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(touched);
  }());
}

TEST(RunBlocking, RethrowsTheWorksExceptionInTheCaller) {
  asio::thread_pool pool(1);
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto failing = run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
    EXPECT_THROW(co_await std::move(failing), std::runtime_error);
  }());
}

TEST(RunBlocking, EndsEmptyWhenThePoolDropsTheJob) {
  // A pool that goes away destroys its queued jobs unrun: the caller resumes
  // with nothing instead of waiting forever.
  asio::io_context io;
  auto pool = std::make_unique<asio::io_context>();
  bool ran = false;
  std::optional<std::optional<int>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await run_blocking(pool->get_executor(), [&] {
          ran = true;
          return 7;
        });
      },
      asio::detached);
  io.poll();  // the job is queued on the pool and the caller waits for it
  ASSERT_FALSE(result);
  pool.reset();
  io.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velto::base
