#include "rtc/net/host_lookup.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/latest.hpp"

namespace velto::rtc::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::vector<Ipv4> resolve_blocking(const asio::any_io_executor& executor, const std::string& host, std::uint16_t port) {
  asio::ip::udp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto found =
      resolver.resolve(asio::ip::udp::v4(), host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  std::vector<Ipv4> out;
  if (ec) return out;
  for (const auto& entry : found) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) out.push_back(address.to_v4());
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<Ipv4>> lookup_ipv4(asio::any_io_executor blocking, std::string host, std::uint16_t port,
                                               std::chrono::milliseconds limit) {
  // Shared by the waiting coroutine and the pool's job, so that either may
  // end first; set once, from the pool's thread.
  base::Latest<std::optional<std::vector<Ipv4>>> result;
  asio::post(blocking, [result, blocking, host = std::move(host), port]() mutable {
    result.set(resolve_blocking(blocking, host, port));
  });
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Completes at once when the job has already set the result.
  co_await (result.async_changed(0) || timer.async_wait(asio::use_awaitable));
  co_return result.get().value.value_or(std::vector<Ipv4>{});
}

}  // namespace velto::rtc::net
