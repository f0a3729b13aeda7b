#pragma once
// Time for the protocol state machines. The real scheduler runs Asio timers
// on the engine's executor; a test can supply one whose clock moves only
// when told, so that timeouts of many seconds are checked without waiting.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace velto::webrtc::net {

using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot timer. arm() replaces any earlier deadline. The callback runs on
// the scheduler's executor, never inside arm(), and never after cancel() or
// the timer's destruction.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void arm(TimePoint when) = 0;
  virtual void cancel() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual TimePoint now() const = 0;
  virtual std::unique_ptr<Timer> make_timer(std::function<void()> on_expiry) = 0;
};

// Steady-clock time and Asio timers on `executor`.
std::shared_ptr<Scheduler> asio_scheduler(boost::asio::any_io_executor executor);

}  // namespace velto::webrtc::net
