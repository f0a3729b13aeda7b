#pragma once
// Time as the program reads it. Code whose behaviour depends on time takes a
// Clock so tests can drive it by hand.

#include <chrono>
#include <mutex>

namespace velto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The real clocks.
const Clock& system_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                           std::chrono::seconds{1'700'000'000}});
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours{24}};
  std::chrono::system_clock::time_point wall_;
};

}  // namespace velto
