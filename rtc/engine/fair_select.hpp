#pragma once
// Waiting on several sources at once and taking exactly one ready item, with
// no source favoured: every round polls the sources without waiting, from a
// first source drawn at random and then in order, wrapping; the first ready
// one wins. When none is ready the select arms a wake on each, waits for the
// first wake, withdraws the others and polls again from a new random start.
// A source that is always ready (a storm of one kind of message) therefore
// wins only the rounds in which it comes first among the ready ones, and
// every other ready source is taken within a few rounds.
//
// Sources are small objects with:
//   using Value = ...;                       what a win yields
//   std::optional<Value> poll();             takes a ready item, never waits
//   void arm(std::shared_ptr<SelectWake>, boost::asio::cancellation_slot);
//                                            asks for wake->wake() once poll()
//                                            may succeed; the slot withdraws it
// Everything runs on the awaiting coroutine's executor; no locks beyond the
// channels' own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::rtc::engine {

// A small, fast generator for the first source of a round; not for secrets.
// xorshift64* seeded once.
class FastRandom {
 public:
  explicit FastRandom(std::uint64_t seed) : state_(seed == 0 ? 0x9e3779b97f4a7c15ull : seed) {}
  std::uint32_t next_u32() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::uint32_t>((state_ * 0x2545f4914f6cdd1dull) >> 32);
  }
  // Uniform enough in [0, n): the upper 32 bits of next_u32() * n.
  std::size_t below(std::size_t n) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(next_u32()) * n) >> 32);
  }

 private:
  std::uint64_t state_;
};

// The wake of one waiting phase, shared with the pending waits: they may
// complete after the select has moved on, so nothing of theirs lives in the
// coroutine's frame.
class SelectWake {
 public:
  SelectWake(boost::asio::any_io_executor executor, std::size_t sources)
      : executor_(executor), timer_(executor, boost::asio::steady_timer::time_point::max()), signals_(sources) {}

  void wake() {
    if (woken_) return;
    woken_ = true;
    timer_.cancel();
  }
  bool woken() const { return woken_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  boost::asio::cancellation_slot slot(std::size_t source) { return signals_[source].slot(); }

  boost::asio::awaitable<void> wait() {
    if (woken_) co_return;
    boost::system::error_code ignored;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  void withdraw_all() {
    for (auto& signal : signals_) signal.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::vector<boost::asio::cancellation_signal> signals_;
  bool woken_ = false;
};

// The next item of a channel. Value is empty once the channel has ended
// (every sender gone and nothing queued), which is ready for ever. Made
// without a receiver, the source never completes.
template <typename T>
class ChannelSource {
 public:
  using Value = std::optional<T>;
  explicit ChannelSource(base::Receiver<T>* receiver) : receiver_(receiver) {}

  std::optional<Value> poll() {
    if (receiver_ == nullptr) return std::nullopt;
    auto item = receiver_->try_recv();
    // Built in place: moving a disengaged inner optional trips g++ 12's
    // maybe-uninitialized warning.
    if (item) return std::optional<Value>(std::in_place, std::move(*item));
    if (item.error() == base::TryRecvError::Closed) return std::optional<Value>(std::in_place, std::nullopt);
    return std::nullopt;
  }

  void arm(const std::shared_ptr<SelectWake>& wake, boost::asio::cancellation_slot slot) {
    if (receiver_ == nullptr) return;
    receiver_->async_wait_ready(boost::asio::bind_cancellation_slot(
        slot, boost::asio::bind_executor(wake->executor(), [wake](boost::system::error_code ec) {
          if (!ec) wake->wake();
        })));
  }

 private:
  base::Receiver<T>* receiver_;
};

// An absolute deadline on the scheduler's clock; none never completes.
class DeadlineSource {
 public:
  using Value = std::monostate;
  DeadlineSource(webrtc::net::Scheduler& scheduler, std::optional<webrtc::net::TimePoint> deadline)
      : scheduler_(&scheduler), deadline_(deadline) {}

  std::optional<Value> poll() {
    if (deadline_ && scheduler_->now() >= *deadline_) return Value{};
    return std::nullopt;
  }

  void arm(const std::shared_ptr<SelectWake>& wake, boost::asio::cancellation_slot slot) {
    if (!deadline_) return;
    std::shared_ptr<webrtc::net::Timer> timer = scheduler_->make_timer([wake] { wake->wake(); });
    timer->arm(*deadline_);
    slot.assign([weak = std::weak_ptr<webrtc::net::Timer>(timer)](boost::asio::cancellation_type) {
      if (auto t = weak.lock()) t->cancel();
    });
    timer_ = std::move(timer);
  }

 private:
  webrtc::net::Scheduler* scheduler_;
  std::optional<webrtc::net::TimePoint> deadline_;
  std::shared_ptr<webrtc::net::Timer> timer_;
};

// What a select yields: the value of the winning source, at that source's
// index (the alternatives may repeat a type).
template <typename... Sources>
using SelectResult = std::variant<typename Sources::Value...>;

namespace detail {

template <typename Result, std::size_t I, typename Tuple>
bool poll_source(Tuple& sources, std::size_t index, std::optional<Result>& out) {
  if (index != I) return false;
  if (auto value = std::get<I>(sources).poll()) out.emplace(std::in_place_index<I>, std::move(*value));
  return true;
}

template <typename Result, typename Tuple, std::size_t... I>
std::optional<Result> poll_from(Tuple& sources, std::size_t first, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::optional<Result> out;
  for (std::size_t k = 0; k < n && !out; ++k) {
    const std::size_t index = (first + k) % n;
    (poll_source<Result, I>(sources, index, out) || ...);
  }
  return out;
}

}  // namespace detail

// Takes one ready item from `sources` (held by reference for the call).
template <typename... Sources>
boost::asio::awaitable<SelectResult<Sources...>> fair_select(FastRandom& random, Sources&... sources) {
  using Result = SelectResult<Sources...>;
  constexpr std::size_t n = sizeof...(Sources);
  auto tuple = std::tie(sources...);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (auto won = detail::poll_from<Result>(tuple, random.below(n), std::index_sequence_for<Sources...>{})) {
      co_return std::move(*won);
    }
    auto wake = std::make_shared<SelectWake>(executor, n);
    std::size_t index = 0;
    ((sources.arm(wake, wake->slot(index++))), ...);
    co_await wake->wait();
    wake->withdraw_all();
  }
}

}  // namespace velto::rtc::engine
