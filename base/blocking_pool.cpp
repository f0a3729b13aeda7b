#include "base/blocking_pool.hpp"

#include <algorithm>
#include <exception>

#include "base/thread.hpp"

namespace velto::base {

std::expected<std::unique_ptr<BlockingPool>, Error> BlockingPool::start(const std::string& name, std::size_t threads) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  std::unique_ptr<BlockingPool> pool;
  try {
    pool.reset(new BlockingPool());
    pool->threads_.reserve(count);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto thread = spawn_thread(name, [raw = pool.get()] { raw->run(); });
    // The threads already made end with the pool.
    if (!thread) return std::unexpected(std::move(thread.error()));
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

BlockingPool::~BlockingPool() {
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void BlockingPool::join() {
  work_.reset();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void BlockingPool::run() {
  // A job that threw was reported; the runtime goes on with the next one.
  while (run_guarded([this] { context_.run(); })) {
  }
}

}  // namespace velto::base
