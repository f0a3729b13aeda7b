#pragma once
// A latest-value cell: one current value with a version that grows by one on
// every set, and change notification for threads and coroutines. Readers see
// only the newest value; intermediate values may be skipped. Copies of a
// Latest share one cell. Every call is thread-safe; get() and version() never
// wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wait_list.hpp"

namespace velto::base {

template <typename T>
struct Versioned {
  T value;
  std::uint64_t version;
};

template <typename T>
class Latest {
 public:
  explicit Latest(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  // Replaces the value and wakes everyone waiting for a change.
  void set(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->changed.notify_all();
    state_->waiters.wake_all();
  }

  Versioned<T> get() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Blocks until the version differs from `seen` or `deadline` passes.
  template <typename Clock, typename Duration>
  std::optional<Versioned<T>> wait_changed_until(std::uint64_t seen,
                                                 std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) return std::nullopt;
    return Versioned<T>{state_->value, state_->version};
  }

  // Suspends the coroutine until the version differs from `seen`.
  boost::asio::awaitable<Versioned<T>> async_changed(std::uint64_t seen) const {
    auto state = state_;
    co_await state->waiters.async_wait(
        state, state->mutex, [s = state.get(), seen] { return s->version != seen; }, boost::asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return Versioned<T>{state->value, state->version};
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::condition_variable changed;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velto::base
