#pragma once
// Runs one coroutine to its end on a fresh io_context, as a test's body.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::test {

// Returns the coroutine's result; rethrows its exception; throws when it has
// not finished within `limit`.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(60)) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer deadline(io, limit);
        auto outcome = co_await (std::move(work) || deadline.async_wait(boost::asio::use_awaitable));
        if (outcome.index() != 0) co_return;
        if constexpr (std::is_void_v<T>) {
          result = true;
        } else {
          result = std::move(std::get<0>(outcome));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the test's coroutine ran out of time");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace velto::test
