/*
 * Implements Scheduler with Asio steady timers on one executor. Each timer keeps its Asio timer,
 * callback and a generation count in a shared block. A wait's handler holds only a weak reference
 * and the generation it was armed with, and runs the callback only if both still match. So
 * re-arming, cancelling or destroying the timer silences a wait whose completion is already
 * queued.
 */
#include <boost/asio/steady_timer.hpp>

#include "webrtc/net/scheduler.hpp"

namespace velto::webrtc::net {

namespace {

class AsioTimer final : public Timer {
 public:
  AsioTimer(boost::asio::any_io_executor ex, std::function<void()> fn)
      : state_(std::make_shared<State>(std::move(ex), std::move(fn))) {}
  ~AsioTimer() override { cancel(); }

  void arm(TimePoint when) override {
    // A wait that already completed cannot be cancelled any more: the
    // generation tells its handler that it is stale.
    const auto generation = ++state_->generation;
    state_->timer.expires_at(when);
    // Holding the state weakly means that a handler run after the AsioTimer is destroyed finds
    // nothing to lock and returns.
    state_->timer.async_wait([weak = std::weak_ptr<State>(state_), generation](boost::system::error_code ec) {
      auto state = weak.lock();
      if (ec || !state || state->generation != generation) return;
      state->fn();
    });
  }

  void cancel() override {
    ++state_->generation;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::function<void()> f) : timer(std::move(ex)), fn(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> fn;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
};

class AsioScheduler final : public Scheduler {
 public:
  explicit AsioScheduler(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> make_timer(std::function<void()> on_expiry) override {
    return std::make_unique<AsioTimer>(ex_, std::move(on_expiry));
  }

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Scheduler> asio_scheduler(boost::asio::any_io_executor executor) {
  return std::make_shared<AsioScheduler>(std::move(executor));
}

}  // namespace velto::webrtc::net
