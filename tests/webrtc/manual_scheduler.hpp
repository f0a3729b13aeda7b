/*
 * make_timer hands out a timer that shares a State with the scheduler, which keeps only a weak
 * pointer to it, so a destroyed timer drops out of the list. advance() fires one due timer per
 * pass and rescans after each callback, so timers armed or cancelled by a callback are honoured
 * before the clock settles on the target.
 */
#pragma once
// A scheduler whose clock moves only in advance(): timers fire in deadline
// order, each at its own deadline, on the calling thread.

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "webrtc/net/scheduler.hpp"

namespace velto::test {

class ManualScheduler final : public webrtc::net::Scheduler {
 public:
  webrtc::net::TimePoint now() const override { return now_; }

  std::unique_ptr<webrtc::net::Timer> make_timer(std::function<void()> on_expiry) override {
    auto state = std::make_shared<State>();
    state->fn = std::move(on_expiry);
    timers_.push_back(state);
    return std::make_unique<ManualTimer>(state);
  }

  void advance(std::chrono::nanoseconds by) {
    const auto target = now_ + by;
    for (int fired = 0;; ++fired) {
      // A callback that keeps re-arming at or before the target would loop forever; past 100000
      // firings this throws instead.
      if (fired > 100000) throw std::runtime_error("timers keep firing without time passing");
      std::shared_ptr<State> next;
      std::erase_if(timers_, [](const auto& w) { return w.expired(); });
      for (const auto& weak : timers_) {
        auto s = weak.lock();
        // On equal deadlines the timer made first fires first, since only a strictly earlier
        // deadline replaces next.
        if (s && s->deadline && *s->deadline <= target && (!next || *s->deadline < *next->deadline)) next = s;
      }
      if (!next) break;
      // max keeps the clock from moving backward when a timer was armed for a time already past.
      now_ = std::max(now_, *next->deadline);
      // Disarmed before the call, so a callback that re-arms its own timer is seen in the next
      // pass.
      next->deadline.reset();
      next->fn();
    }
    now_ = target;
  }

 private:
  struct State {
    std::optional<webrtc::net::TimePoint> deadline;
    std::function<void()> fn;
  };
  class ManualTimer final : public webrtc::net::Timer {
   public:
    explicit ManualTimer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void arm(webrtc::net::TimePoint when) override { state_->deadline = when; }
    void cancel() override { state_->deadline.reset(); }

   private:
    std::shared_ptr<State> state_;
  };

  webrtc::net::TimePoint now_{std::chrono::hours(1)};
  std::vector<std::weak_ptr<State>> timers_;
};

}  // namespace velto::test
