#include "rtc/engine/sleep.hpp"

#include "base/channel.hpp"

namespace velto::rtc::engine {

boost::asio::awaitable<void> sleep_until(webrtc::net::Scheduler& scheduler, webrtc::net::TimePoint when) {
  // No structured bindings here: g++ 12 mishandles them in coroutine frames.
  auto channel = base::make_channel<bool>(1);
  auto timer = scheduler.make_timer([expired = channel.first]() mutable { (void)expired.try_send(true); });
  timer->arm(when);
  co_await channel.second.async_recv();
}

}  // namespace velto::rtc::engine
