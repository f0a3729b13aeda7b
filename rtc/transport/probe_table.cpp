/*
 * Lets a coroutine wait until the notifier's generation is greater than one it has already seen.
 */
#include "rtc/transport/probe_table.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velto::rtc {

boost::asio::awaitable<void> Notifier::wait_past(std::uint64_t seen) const {
  auto state = state_;
  co_await state->waiters.async_wait(
      state, state->mutex, [state, seen] { return state->generation > seen; }, boost::asio::use_awaitable);
}

}  // namespace velto::rtc
