#pragma once
// Running blocking work from a coroutine: the work goes to a thread pool and
// the coroutine resumes on its own executor when it is done.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/channel.hpp"

namespace velto::base {

// What run_blocking hands back for work that returns nothing.
using Done = std::monostate;

template <typename F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Done, std::invoke_result_t<F&>>;

// Runs `fn` on `executor` (a blocking pool's) and resumes on the awaiting
// coroutine's own executor with its result. Empty when the pool dropped the
// job unrun (it is shutting down); an exception from `fn` is rethrown in the
// awaiting coroutine.
template <typename F>
auto run_blocking(boost::asio::any_io_executor executor, F fn)
    -> boost::asio::awaitable<std::optional<BlockingResult<F>>> {
  using R = BlockingResult<F>;
  using Outcome = std::variant<R, std::exception_ptr>;
  // No structured bindings here: g++ 12 mishandles them in coroutine frames.
  auto channel = make_channel<Outcome>(1);
  // A job the pool destroys unrun drops the sender with it: the receive ends empty.
  boost::asio::post(executor, [done = std::move(channel.first), fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        (void)done.try_send(Outcome(std::in_place_index<0>));
      } else {
        (void)done.try_send(Outcome(std::in_place_index<0>, fn()));
      }
    } catch (...) {
      (void)done.try_send(Outcome(std::current_exception()));
    }
  });
  auto outcome = co_await channel.second.async_recv();
  if (!outcome) co_return std::nullopt;
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(std::move(*outcome)));
  co_return std::optional<R>(std::get<0>(std::move(*outcome)));
}

template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::optional<BlockingResult<F>>> {
  return run_blocking(pool.get_executor(), std::move(fn));
}

}  // namespace velto::base
