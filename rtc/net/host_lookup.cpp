#include "rtc/net/host_lookup.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rtc/net/probe_table.hpp"

namespace velto::rtc::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Shared by the waiting coroutine and the pool's job, so that either may end first.
struct Lookup {
  Notifier done;
  std::mutex mutex;
  std::optional<std::vector<Ipv4>> result;

  std::optional<std::vector<Ipv4>> take() {
    std::lock_guard lock(mutex);
    return result;
  }
};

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
  auto lookup = std::make_shared<Lookup>();
  const auto seen = lookup->done.generation();
  asio::post(blocking, [lookup, blocking, host = std::move(host), port] {
    auto addresses = resolve_blocking(blocking, host, port);
    {
      std::lock_guard lock(lookup->mutex);
      lookup->result = std::move(addresses);
    }
    lookup->done.notify_all();
  });
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // wait_past completes at once when the job has already notified.
  co_await (lookup->done.wait_past(seen) || timer.async_wait(asio::use_awaitable));
  co_return lookup->take().value_or(std::vector<Ipv4>{});
}

}  // namespace velto::rtc::net
