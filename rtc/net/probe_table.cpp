#include "rtc/net/probe_table.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velto::rtc::net {

boost::asio::awaitable<void> Notifier::wait_past(std::uint64_t seen) const {
  auto state = state_;
  // The predicate holds a plain pointer (`state` keeps the object alive): g++
  // 12 destroys a lambda temporary inside a co_await expression twice, which
  // would release a captured shared pointer one time too many.
  co_await state->waiters.async_wait(
      state, state->mutex, [s = state.get(), seen] { return s->generation > seen; }, boost::asio::use_awaitable);
}

}  // namespace velto::rtc::net
