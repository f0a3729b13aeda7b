#include "rtc/engine/sleep.hpp"

#include "core/channel.hpp"

namespace velto::rtc::engine {

boost::asio::awaitable<void> sleep_until(webrtc::Scheduler& scheduler, webrtc::TimePoint when) {
  // No structured bindings here: g++ 12 mishandles them in coroutine frames.
  auto channel = make_channel<bool>(1);
  auto timer = scheduler.make_timer([expired = channel.first]() mutable { (void)expired.try_send(true); });
  timer->arm(when);
  co_await channel.second.async_recv();
}

}  // namespace velto::rtc::engine
