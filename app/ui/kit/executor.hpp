#pragma once
// The window's executors. UiExecutor runs jobs and timers on the window's
// own thread, between frames; the window's loop sleeps until its next
// deadline or until another thread posts. BackgroundExecutor runs blocking
// jobs (a thumbnail grab, an upload) off that thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <type_traits>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"

namespace velto::ui::kit {

class UiExecutor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Timers follow `clock`, which must outlive the executor.
  explicit UiExecutor(const base::Clock& clock);
  ~UiExecutor();
  UiExecutor(const UiExecutor&) = delete;
  UiExecutor& operator=(const UiExecutor&) = delete;

  // Posts from any thread, also after the executor is gone (the job is then
  // dropped).
  class Poster {
   public:
    void post(std::function<void()> job) const;

   private:
    friend class UiExecutor;
    struct State;
    explicit Poster(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Any thread: runs `job` on the window's thread at its next turn.
  void post(std::function<void()> job) const { poster_.post(std::move(job)); }
  Poster poster() const { return poster_; }

  // Window thread: runs `job` once `delay` has passed.
  void call_after(std::chrono::nanoseconds delay, std::function<void()> job);

  // Window thread: runs the posted jobs, then the timers due now, in
  // deadline order. Work they add runs at a later turn. Returns how many ran.
  std::size_t run_ready();

  // The earliest timer, if any.
  std::optional<TimePoint> next_deadline() const;
  // True when posted jobs wait.
  bool has_posted() const;

  // Called from the posting thread after each post, to wake the loop.
  void set_wake(std::function<void()> wake);

  const base::Clock& clock() const { return clock_; }

 private:
  struct Timer {
    TimePoint at;
    std::uint64_t seq;
    std::function<void()> job;
  };
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
  };

  const base::Clock& clock_;
  Poster poster_;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers_;
  std::uint64_t next_seq_ = 0;
};

// Runs blocking jobs on threads other than the window's.
class BackgroundExecutor {
 public:
  virtual ~BackgroundExecutor() = default;
  virtual void spawn(std::function<void()> job) = 0;
};

// One worker thread "velto-ui-bg" fed by a queue, running jobs in order.
// It is never joined: at exit a job that is still running (an upload that
// waits for the network) ends with the process; an idle worker ends when the
// executor is dropped. A job's exception is logged with the thread's name
// and ends only that job.
class ThreadPoolBackground final : public BackgroundExecutor {
 public:
  ThreadPoolBackground();
  void spawn(std::function<void()> job) override;

 private:
  std::optional<base::Sender<std::function<void()>>> jobs_;
};

// Runs `work` on `background`, then `then` with its result on the window's
// thread. Work that throws is reported and gives an empty result (R{}), so
// that whoever waits for `then` still hears back.
template <typename Work, typename Then>
void run_in_background(BackgroundExecutor& background, const UiExecutor::Poster& ui, Work work, Then then) {
  using R = std::invoke_result_t<Work&>;
  static_assert(std::is_default_constructible_v<R>, "a failed job hands on an empty result");
  background.spawn([work = std::move(work), then = std::move(then), ui]() mutable {
    R result{};
    (void)base::run_guarded([&] { result = work(); });
    ui.post([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
  });
}

}  // namespace velto::ui::kit
