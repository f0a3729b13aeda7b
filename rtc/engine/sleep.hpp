#pragma once
// Waiting on the engine's clock from a coroutine: the scheduler's timers are
// callbacks, so a one-slot channel turns the expiry into a resumption on the
// waiting coroutine's own executor. Cancellable: the timer goes with the wait.

#include <boost/asio/awaitable.hpp>

#include "webrtc/net/scheduler.hpp"

namespace velto::rtc::engine {

boost::asio::awaitable<void> sleep_until(webrtc::net::Scheduler& scheduler, webrtc::net::TimePoint when);

}  // namespace velto::rtc::engine
