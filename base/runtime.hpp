#pragma once
// Running blocking work from a coroutine: the work goes to a thread pool and
// the coroutine resumes on its own executor when it is done.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::base {

// Runs `fn` on `executor` (a blocking pool's) and returns its result; an
// exception from `fn` is rethrown in the awaiting coroutine.
template <typename F>
auto run_blocking(boost::asio::any_io_executor executor, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      executor,
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      boost::asio::use_awaitable);
}

template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(pool.get_executor(), std::move(fn));
}

}  // namespace velto::base
