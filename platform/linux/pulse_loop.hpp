#pragma once
// A main loop for libpulse that its callers run: no thread and no wake-up
// pipe of its own. Whoever uses the connection handles what is ready when
// it looks (pump) or waits for it (run_until); libpulse's own loop would
// write to a pipe and read it back for nearly every step of the protocol.
//
// One thread at a time: the owner serialises every call into the loop and
// into the libpulse objects that use it.

#include <poll.h>
#include <pulse/mainloop-api.h>
#include <pulse/sample.h>

#include <functional>
#include <memory>
#include <vector>

namespace velto::platform::linux_backend {

class PulseLoop {
 public:
  PulseLoop();
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // Handles what is ready now (descriptors, due timers, deferred work),
  // round after round while a round finds something, without waiting.
  void pump();

  // Waits for the descriptors and timers, round after round, until `done`
  // gives true (asked first and after every round) or `deadline` (of
  // pa_rtclock_now) passes. A readable `wake_fd` also ends a wait, so that
  // `done` can look at it.
  bool run_until(const std::function<bool()>& done, pa_usec_t deadline, int wake_fd = -1);

 private:
  friend struct LoopApi;
  // One round: polls (at most `timeout_ms`, less when a timer is due or
  // work is deferred), then calls back what is ready. True when anything
  // was called.
  bool round(int timeout_ms, int wake_fd);
  void sweep();
  template <typename Event>
  void sweep_out(std::vector<std::unique_ptr<Event>>& events);

  pa_mainloop_api api_{};
  // The events libpulse made, defined with the loop's functions.
  std::vector<std::unique_ptr<pa_io_event>> ios_;
  std::vector<std::unique_ptr<pa_time_event>> timers_;
  std::vector<std::unique_ptr<pa_defer_event>> defers_;
  std::vector<pollfd> fds_;
  std::vector<pa_io_event*> polled_;
  bool dead_ = false;  // an event was freed since the last sweep
};

}  // namespace velto::platform::linux_backend
