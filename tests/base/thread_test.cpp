// Named threads and the blocking pool: an exception that reaches a thread's
// entry ends only that thread (or that job), with a line naming it.

#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "base/blocking_pool.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::base {
namespace {

TEST(SpawnThread, AnEscapedExceptionIsLoggedWithTheThreadsName) {
  struct Row {
    const char* name;
    std::function<void()> body;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "uncaught exception on thread velto-test-a: boom"},
      {"anything else", [] { throw 42; }, "uncaught exception on thread velto-test-b: unknown exception"},
  };
  char letter = 'a';
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    auto thread = spawn_thread(std::string("velto-test-") + letter++, row.body);
    ASSERT_TRUE(thread);
    thread->join();  // the process is still here to join it
    const auto lines = log.messages(log::Level::Error, kThreadTarget);
    EXPECT_EQ(lines, std::vector<std::string>{row.line});
  }
}

TEST(BlockingPool, AJobThatThrowsIsLoggedAndTheNextJobsStillRun) {
  test::LogCapture log;
  auto pool = BlockingPool::start("velto-test-pool", 2);
  ASSERT_TRUE(pool) << pool.error();
  std::atomic<int> ran{0};
  boost::asio::post((*pool)->get_executor(), [] { throw std::runtime_error("job broke"); });
  for (int i = 0; i < 10; ++i) boost::asio::post((*pool)->get_executor(), [&ran] { ++ran; });
  (*pool)->join();  // every job posted so far
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(log.count("uncaught exception on thread velto-test-pool: job broke"), 1u);
}

}  // namespace
}  // namespace velto::base
