#pragma once
// Named threads that run blocking work for an async runtime. Unlike asio's
// thread_pool, which ends the program when a job throws, a job's exception
// here is logged with the thread's name and the thread takes the next job.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"

namespace velto::base {

class BlockingPool {
 public:
  // Starts `threads` threads (at least one) called `name`; fails with the
  // system's text when the runtime or a thread cannot be made.
  static std::expected<std::unique_ptr<BlockingPool>, Error> start(const std::string& name, std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Drops the jobs not yet run and waits for the running ones.
  ~BlockingPool();

  boost::asio::any_io_executor get_executor() { return context_.get_executor(); }
  // Waits until every job posted so far has run, then for the threads to end.
  void join();

 private:
  BlockingPool() = default;
  void run();

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      context_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace velto::base
