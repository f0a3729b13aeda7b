/*
 * Waits for one datagram or a deadline, whichever comes first. The code races the receive against
 * a steady_timer with the || operator from Boost.Asio's awaitable operators, which cancels the
 * loser; the result variant's index tells which finished. Both functions work the same way, and
 * receive_from_until also fills the sender endpoint.
 */
#include "rtc/net/udp_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::rtc::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> receive_from_until(
    asio::ip::udp::socket& socket, asio::mutable_buffer buffer, asio::ip::udp::endpoint& sender,
    std::chrono::steady_clock::time_point deadline) {
  // as_tuple hands back the error code as a tuple element instead of throwing, so socket errors
  // come back as values.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever finishes first cancels the other.
  auto result = co_await (socket.async_receive_from(buffer, sender, tuple) || timer.async_wait(tuple));
  // Index 1 means the timer finished first and the pending receive was cancelled; the timer's own
  // error code is not examined.
  if (result.index() == 1) co_return std::unexpected(asio::error::timed_out);
  const auto [ec, n] = std::get<0>(result);
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> receive_until(
    asio::ip::udp::socket& socket, asio::mutable_buffer buffer, std::chrono::steady_clock::time_point deadline) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Same race as above, without the sender endpoint.
  auto result = co_await (socket.async_receive(buffer, tuple) || timer.async_wait(tuple));
  if (result.index() == 1) co_return std::unexpected(asio::error::timed_out);
  const auto [ec, n] = std::get<0>(result);
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

}  // namespace velto::rtc::net
