#pragma once
// Time as the program reads it. Code whose behaviour depends on time takes a
// Clock so tests can drive it by hand.

#include <chrono>
#include <mutex>

namespace velto::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// Waiting for a while. Code that sleeps between checks takes a Sleeper so
// that tests can run it on a ManualClock, whose sleeps move its own time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real clocks, and the thread sleep that goes with them.
const Clock& system_clock();
Sleeper& system_sleeper();

// A clock that moves only when told to (or slept on). Thread-safe.
class ManualClock final : public Clock, public Sleeper {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                           std::chrono::seconds{1'700'000'000}});
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void advance(std::chrono::nanoseconds by);
  // Moves the clock by `duration` at once.
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours{24}};
  std::chrono::system_clock::time_point wall_;
};

}  // namespace velto::base
