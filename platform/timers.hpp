#pragma once
// The multimedia timer resolution (timeBeginPeriod).

#include <cstdint>

namespace velto::platform {

inline constexpr std::uint32_t timerr_noerror = 0;

class Timers {
 public:
  virtual ~Timers() = default;
  // timeBeginPeriod: asks for a system timer resolution of `milliseconds`.
  // Returns TIMERR_NOERROR (0) or TIMERR_NOCANDO (97).
  virtual std::uint32_t time_begin_period(std::uint32_t milliseconds) = 0;
};

}  // namespace velto::platform
