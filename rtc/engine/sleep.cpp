#include "rtc/engine/sleep.hpp"

#include "core/channel.hpp"

namespace velto::rtc::engine {

boost::asio::awaitable<void> sleep_until(webrtc::Scheduler& scheduler, webrtc::TimePoint when) {
  auto [expired, wait] = make_channel<bool>(1);
  auto timer = scheduler.make_timer([expired]() mutable { (void)expired.try_send(true); });
  timer->arm(when);
  co_await wait.async_recv();
}

}  // namespace velto::rtc::engine
