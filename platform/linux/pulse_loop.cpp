#include "platform/linux/pulse_loop.hpp"

#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <climits>

// The events of the api, as libpulse names them: it only ever holds
// pointers to them. What every kind has in common comes first.
template <typename DestroyCallback, typename Callback>
struct LoopEvent {
  velto::platform::linux_backend::PulseLoop* loop;
  Callback callback;
  void* userdata;
  DestroyCallback destroy = nullptr;
  bool dead = false;  // freed by libpulse, destroyed at the next sweep
};

struct pa_io_event : LoopEvent<pa_io_event_destroy_cb_t, pa_io_event_cb_t> {
  int fd = -1;
  pa_io_event_flags_t events = PA_IO_EVENT_NULL;
};

struct pa_time_event : LoopEvent<pa_time_event_destroy_cb_t, pa_time_event_cb_t> {
  bool enabled = false;
  timeval at{};       // as libpulse gave it, and hands it back to the callback
  pa_usec_t due = 0;  // on pa_rtclock_now's clock
};

struct pa_defer_event : LoopEvent<pa_defer_event_destroy_cb_t, pa_defer_event_cb_t> {
  bool enabled = true;
};

namespace velto::platform::linux_backend {

namespace {

// libpulse marks a time of its monotonic clock (pa_rtclock_now) by this bit
// in tv_usec, which no real count of microseconds reaches; other times are
// of the wall clock.
constexpr suseconds_t rtclock_bit = static_cast<suseconds_t>(1) << 30;

pa_usec_t due_of(const timeval& at) {
  if ((at.tv_usec & rtclock_bit) != 0) {
    timeval plain = at;
    plain.tv_usec &= ~rtclock_bit;
    return pa_timeval_load(&plain);
  }
  timeval wall{};
  pa_gettimeofday(&wall);
  const pa_usec_t now = pa_rtclock_now();
  const pa_usec_t then = pa_timeval_load(&at);
  const pa_usec_t was = pa_timeval_load(&wall);
  return then >= was ? now + (then - was) : now - std::min(now, was - then);
}

short poll_events_of(pa_io_event_flags_t flags) {
  return static_cast<short>(
      ((flags & PA_IO_EVENT_INPUT) != 0 ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) != 0 ? POLLOUT : 0) |
      ((flags & PA_IO_EVENT_HANGUP) != 0 ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) != 0 ? POLLERR : 0));
}

pa_io_event_flags_t flags_of(short revents) {
  return static_cast<pa_io_event_flags_t>(((revents & POLLIN) != 0 ? PA_IO_EVENT_INPUT : 0) |
                                          ((revents & POLLOUT) != 0 ? PA_IO_EVENT_OUTPUT : 0) |
                                          ((revents & POLLHUP) != 0 ? PA_IO_EVENT_HANGUP : 0) |
                                          ((revents & (POLLERR | POLLNVAL)) != 0 ? PA_IO_EVENT_ERROR : 0));
}

PulseLoop& loop_of(pa_mainloop_api* api) { return *static_cast<PulseLoop*>(api->userdata); }

}  // namespace

// The functions of the api table.
struct LoopApi {
  template <typename Event>
  static void free(Event* e) {
    e->dead = true;
    e->loop->dead_ = true;
  }
  template <typename Event, typename DestroyCallback>
  static void set_destroy(Event* e, DestroyCallback callback) {
    e->destroy = callback;
  }

  static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                             void* userdata) {
    auto& loop = loop_of(api);
    auto* e = loop.ios_.emplace_back(new pa_io_event{{&loop, callback, userdata}}).get();
    e->fd = fd;
    e->events = events;
    return e;
  }
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events) { e->events = events; }

  static pa_time_event* time_new(pa_mainloop_api* api, const timeval* at, pa_time_event_cb_t callback, void* userdata) {
    auto& loop = loop_of(api);
    auto* e = loop.timers_.emplace_back(new pa_time_event{{&loop, callback, userdata}}).get();
    time_restart(e, at);
    return e;
  }
  static void time_restart(pa_time_event* e, const timeval* at) {
    e->enabled = at != nullptr;
    if (at == nullptr) return;
    e->at = *at;
    e->due = due_of(*at);
  }

  static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
    auto& loop = loop_of(api);
    return loop.defers_.emplace_back(new pa_defer_event{{&loop, callback, userdata}}).get();
  }
  static void defer_enable(pa_defer_event* e, int enabled) { e->enabled = enabled != 0; }

  // Nobody runs this loop to its end: there is nothing to quit.
  static void quit(pa_mainloop_api*, int) {}
};

PulseLoop::PulseLoop() {
  api_.userdata = this;
  api_.io_new = &LoopApi::io_new;
  api_.io_enable = &LoopApi::io_enable;
  api_.io_free = &LoopApi::free<pa_io_event>;
  api_.io_set_destroy = &LoopApi::set_destroy<pa_io_event, pa_io_event_destroy_cb_t>;
  api_.time_new = &LoopApi::time_new;
  api_.time_restart = &LoopApi::time_restart;
  api_.time_free = &LoopApi::free<pa_time_event>;
  api_.time_set_destroy = &LoopApi::set_destroy<pa_time_event, pa_time_event_destroy_cb_t>;
  api_.defer_new = &LoopApi::defer_new;
  api_.defer_enable = &LoopApi::defer_enable;
  api_.defer_free = &LoopApi::free<pa_defer_event>;
  api_.defer_set_destroy = &LoopApi::set_destroy<pa_defer_event, pa_defer_event_destroy_cb_t>;
  api_.quit = &LoopApi::quit;
}

PulseLoop::~PulseLoop() {
  // Whatever is left is told it goes, as libpulse's own loop does.
  for (auto& e : ios_) {
    if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
  }
  for (auto& e : timers_) {
    if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
  }
  for (auto& e : defers_) {
    if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
  }
}

void PulseLoop::pump() {
  // A fragment of the server takes two rounds (its header, then its data);
  // a server that sends faster than this is read is caught up with next time.
  for (int i = 0; i < 64; ++i) {
    if (!round(0, -1)) return;
  }
}

bool PulseLoop::run_until(const std::function<bool()>& done, pa_usec_t deadline, int wake_fd) {
  for (;;) {
    if (done()) return true;
    const pa_usec_t now = pa_rtclock_now();
    if (now >= deadline) return false;
    const pa_usec_t left_ms = (deadline - now + 999) / 1000;
    (void)round(static_cast<int>(std::min<pa_usec_t>(left_ms, INT_MAX)), wake_fd);
  }
}

bool PulseLoop::round(int timeout_ms, int wake_fd) {
  fds_.clear();
  polled_.clear();
  for (auto& e : ios_) {
    if (e->dead || e->events == 0) continue;
    fds_.push_back(pollfd{e->fd, poll_events_of(e->events), 0});
    polled_.push_back(e.get());
  }
  if (wake_fd >= 0) fds_.push_back(pollfd{wake_fd, POLLIN, 0});
  if (std::ranges::any_of(defers_, [](const auto& e) { return e->enabled && !e->dead; })) timeout_ms = 0;
  for (const auto& e : timers_) {
    if (!e->enabled || e->dead) continue;
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t until_ms = e->due > now ? (e->due - now + 999) / 1000 : 0;
    timeout_ms = static_cast<int>(std::min<pa_usec_t>(until_ms, static_cast<pa_usec_t>(timeout_ms)));
  }
  bool ran = false;
  if (!fds_.empty() || timeout_ms > 0) {
    const int ready = ::poll(fds_.data(), fds_.size(), timeout_ms);
    // Callbacks may add events; those made now wait for the next round.
    for (std::size_t i = 0; ready > 0 && i < polled_.size(); ++i) {
      pa_io_event* e = polled_[i];
      if (fds_[i].revents == 0 || e->dead) continue;
      e->callback(&api_, e, e->fd, flags_of(fds_[i].revents), e->userdata);
      ran = true;
    }
  }
  const pa_usec_t now = pa_rtclock_now();
  for (std::size_t i = 0, n = timers_.size(); i < n; ++i) {
    pa_time_event* e = timers_[i].get();
    if (!e->enabled || e->dead || e->due > now) continue;
    e->enabled = false;
    e->callback(&api_, e, &e->at, e->userdata);
    ran = true;
  }
  for (std::size_t i = 0, n = defers_.size(); i < n; ++i) {
    pa_defer_event* e = defers_[i].get();
    if (!e->enabled || e->dead) continue;
    e->callback(&api_, e, e->userdata);
    ran = true;
  }
  sweep();
  return ran;
}

void PulseLoop::sweep() {
  if (!dead_) return;
  dead_ = false;
  sweep_out(ios_);
  sweep_out(timers_);
  sweep_out(defers_);
}

template <typename Event>
void PulseLoop::sweep_out(std::vector<std::unique_ptr<Event>>& events) {
  // Destroy callbacks may free further events: the dead leave the list first.
  std::vector<std::unique_ptr<Event>> gone;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]->dead) {
      gone.push_back(std::move(events[i]));
    } else {
      if (kept != i) events[kept] = std::move(events[i]);
      ++kept;
    }
  }
  events.resize(kept);
  for (auto& e : gone) {
    if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
  }
}

}  // namespace velto::platform::linux_backend
