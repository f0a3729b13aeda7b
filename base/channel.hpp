#pragma once
// Bounded multi-producer, single-consumer channels for plain threads and for
// Asio coroutines alike, and an unbounded variant.
//
// Contract:
// - make_channel(capacity) gives a Sender (copyable: every copy is a
//   producer) and a Receiver (move-only: the one consumer).
// - Items arrive in the order they were queued. Queued items survive every
//   kind of close: the receiver can take them until the queue is empty.
// - The channel is closed for receiving when every Sender is gone (or the
//   Receiver closed it) and the queue is empty; it is closed for sending as soon as the Receiver
//   is gone or closed, and a failed send hands its item back.
// - Blocking calls (send, recv, recv_until) block only the calling thread and
//   must never be called on an Asio executor's thread; try_* calls never
//   block; async_* calls suspend only the awaiting coroutine.
// - Cancelling an async_recv (for example when it loses a race in an
//   awaitable operator) never takes an item out of the queue; cancelling an
//   async_send never queues its item (the item is dropped with the call).
// - A ChannelWake (Receiver::wake()) signals the receiver without an item:
//   a signal pending completes async_wait_ready as an item would, and the
//   receiver takes it with ChannelWake::try_take(). It counts as no sender.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/wait_list.hpp"

namespace velto::base {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

template <typename T>
struct SendError {
  TrySendError kind;
  T value;  // the item that was not queued
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class ChannelWake;

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  bool woken = false;                      // a ChannelWake's signal, not yet taken
  std::condition_variable item_or_close;   // for blocked receivers
  std::condition_variable space_or_close;  // for blocked senders
  WaitList recv_waiters;
  WaitList send_waiters;

  // Nothing more can arrive once every sender is gone or the receiver closed.
  bool no_more() const { return senders == 0 || receiver_closed; }
  bool recv_closed() const { return no_more() && queue.empty(); }
  bool can_take() const { return !queue.empty() || no_more(); }
  bool can_put() const { return queue.size() < capacity || receiver_closed; }

  // Call with the mutex held and room in the queue. Waiters exist only while
  // the queue is empty (receiver) or full (senders), so only those
  // transitions need a wake.
  void push(T&& value) {
    queue.push_back(std::move(value));
    if (queue.size() == 1) notify_receiver();
  }
  T pop() {
    T v = std::move(queue.front());
    queue.pop_front();
    if (queue.size() + 1 == capacity) notify_senders();
    return v;
  }

  // Call with the mutex held.
  void notify_receiver() {
    item_or_close.notify_all();
    recv_waiters.wake_all();
  }
  void notify_senders() {
    space_or_close.notify_all();
    send_waiters.wake_all();
  }
};

inline void throw_if_cancelled(boost::asio::cancellation_state cs) {
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while the channel is full. Fails only when the
  // receiver is gone, handing the value back.
  std::expected<void, T> send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->space_or_close.wait(lock, [&] { return state_->can_put(); });
    if (state_->receiver_closed) return std::unexpected(std::move(value));
    push(std::move(value));
    return {};
  }

  // As send(), giving up at `deadline`: the value comes back with Full when
  // there was still no room then, with Closed when the receiver is gone.
  template <typename Clock, typename Duration>
  std::expected<void, SendError<T>> send_until(T value, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->space_or_close.wait_until(lock, deadline, [&] { return state_->can_put(); })) {
      return std::unexpected(SendError<T>{TrySendError::Full, std::move(value)});
    }
    if (state_->receiver_closed) return std::unexpected(SendError<T>{TrySendError::Closed, std::move(value)});
    push(std::move(value));
    return {};
  }

  // Queues `value` when there is room; never waits.
  std::expected<void, SendError<T>> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return std::unexpected(SendError<T>{TrySendError::Closed, std::move(value)});
    if (state_->queue.size() >= state_->capacity) {
      return std::unexpected(SendError<T>{TrySendError::Full, std::move(value)});
    }
    push(std::move(value));
    return {};
  }

  // As send(), suspending the coroutine instead of the thread.
  boost::asio::awaitable<std::expected<void, T>> async_send(T value) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_closed) co_return std::unexpected(std::move(value));
        if (state->queue.size() < state->capacity) {
          state->push(std::move(value));
          co_return std::expected<void, T>{};
        }
      }
      co_await state->send_waiters.async_wait(
          state, state->mutex, [s = state.get()] { return s->can_put(); }, boost::asio::use_awaitable);
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    }
  }

  // Slots free right now (capacity minus queued items; 0 once closed).
  std::size_t free_slots() const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return 0;
    return state_->capacity - state_->queue.size();
  }
  std::size_t capacity() const { return state_->capacity; }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->notify_receiver();
    }
    // Not under the lock: this may be the last reference, which frees the mutex.
    state_.reset();
  }
  void push(T&& value) { state_->push(std::move(value)); }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting for one; empty once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->item_or_close.wait(lock, [&] { return state_->can_take(); });
    return take(*state_, lock);
  }

  // As recv(), giving up at `deadline`.
  template <typename Clock, typename Duration>
  std::expected<T, RecvTimeoutError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->item_or_close.wait_until(lock, deadline, [&] { return state_->can_take(); })) {
      return std::unexpected(RecvTimeoutError::Timeout);
    }
    if (auto v = take(*state_, lock)) return std::move(*v);
    return std::unexpected(RecvTimeoutError::Closed);
  }
  template <typename Rep, typename Period>
  std::expected<T, RecvTimeoutError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // The next item if one is queued; never waits.
  std::expected<T, TryRecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (auto v = take(*state_, lock)) return std::move(*v);
    return std::unexpected(state_->no_more() ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // As recv(), suspending the coroutine instead of the thread.
  boost::asio::awaitable<std::optional<T>> async_recv() {
    auto state = state_;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (state->can_take()) co_return take(*state, lock);
      }
      co_await state->recv_waiters.async_wait(
          state, state->mutex, [s = state.get()] { return s->can_take(); }, boost::asio::use_awaitable);
      // A wake that raced with our cancellation must leave the item queued
      // for whoever receives next.
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    }
  }

  // Completes once an item is queued or the channel is closed, taking
  // nothing: a select polls its sources with try_recv() after a wake.
  // Cancellable (operation_aborted), as when another source woke first.
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto async_wait_ready(Token&& token = {}) {
    auto state = state_;
    auto* s = state.get();
    return s->recv_waiters.async_wait(
        std::move(state), s->mutex, [s] { return s->can_take() || s->woken; }, std::forward<Token>(token));
  }

  // A handle that signals this receiver without an item.
  ChannelWake<T> wake() const { return ChannelWake<T>(state_); }

  // Stops further sends; queued items can still be taken.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_closed) {
      state_->receiver_closed = true;
      state_->notify_senders();
      state_->notify_receiver();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const { return state_->capacity; }
  // True once every sender is gone and nothing is queued.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->recv_closed();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Call with `lock` held on the state's mutex; releases it.
  static std::optional<T> take(detail::ChannelState<T>& state, std::unique_lock<std::mutex>& lock) {
    if (state.queue.empty()) return std::nullopt;
    T v = state.pop();
    lock.unlock();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Signals a channel's receiver without an item (see the contract above):
// one signal is pending at most; signals after the receiver is gone do
// nothing. Copyable; thread-safe. A default-made one belongs to no channel
// and does nothing.
template <typename T>
class ChannelWake {
 public:
  ChannelWake() = default;
  void notify() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->woken) return;
    state_->woken = true;
    state_->recv_waiters.wake_all();
  }
  // Takes the pending signal; false when there was none.
  bool try_take() {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->woken, false);
  }

 private:
  friend class Receiver<T>;
  explicit ChannelWake(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose sends never wait for room.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace velto::base
