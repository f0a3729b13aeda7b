/*
 * Supplies the real steady and wall clocks and the thread sleep as shared function-local objects,
 * and a ManualClock whose steady and wall times move together only through advance() (which its
 * sleep_for calls), each read and step taken under one mutex.
 */
#include "base/clock.hpp"

#include <thread>

namespace velto::base {

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};
class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

const Clock& system_clock() {
  // A function-local static is built once on first call, thread-safely, and lives to program end,
  // so every caller gets the same object.
  static const RealClock clock;
  return clock;
}

Sleeper& system_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  // The wall time moves by the same step cast to the system clock's tick, so only the wall time
  // loses any part of a step finer than that tick.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

}  // namespace velto::base
