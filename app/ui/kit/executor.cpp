#include "app/ui/kit/executor.hpp"

#include <deque>

#include "base/thread.hpp"

namespace velto::ui::kit {

struct UiExecutor::Poster::State {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::function<void()> wake;
  bool closed = false;
};

void UiExecutor::Poster::post(std::function<void()> job) const {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->jobs.push_back(std::move(job));
    wake = state_->wake;
  }
  if (wake) wake();
}

UiExecutor::UiExecutor(const base::Clock& clock) : clock_(clock), poster_(std::make_shared<Poster::State>()) {}

UiExecutor::~UiExecutor() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(poster_.state_->mutex);
  poster_.state_->closed = true;
  poster_.state_->wake = nullptr;
  // Destroyed outside the poster's lock would be nicer, but the jobs hold
  // nothing that posts again.
  dropped.swap(poster_.state_->jobs);
}

void UiExecutor::call_after(std::chrono::nanoseconds delay, std::function<void()> job) {
  timers_.push(Timer{clock_.now() + delay, next_seq_++, std::move(job)});
}

std::size_t UiExecutor::run_ready() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(poster_.state_->mutex);
    jobs.swap(poster_.state_->jobs);
  }
  std::size_t ran = 0;
  // A job that throws is lost alone, with its error line: the window and
  // the jobs after it go on.
  for (auto& job : jobs) {
    (void)base::run_guarded(job);
    ++ran;
  }
  const TimePoint now = clock_.now();
  // Timers added by the ones that run now wait for a later turn, even when
  // they are due at once.
  std::vector<Timer> due;
  while (!timers_.empty() && timers_.top().at <= now) {
    due.push_back(timers_.top());
    timers_.pop();
  }
  for (auto& timer : due) {
    (void)base::run_guarded(timer.job);
    ++ran;
  }
  return ran;
}

std::optional<UiExecutor::TimePoint> UiExecutor::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.top().at;
}

bool UiExecutor::has_posted() const {
  std::lock_guard lock(poster_.state_->mutex);
  return !poster_.state_->jobs.empty();
}

void UiExecutor::set_wake(std::function<void()> wake) {
  std::lock_guard lock(poster_.state_->mutex);
  poster_.state_->wake = std::move(wake);
}

ThreadPoolBackground::ThreadPoolBackground() {
  auto [tx, rx] = base::make_unbounded_channel<std::function<void()>>();
  auto worker = base::spawn_thread("velto-ui-bg", [rx = std::move(rx)]() mutable {
    // A job that throws is reported and lost; the jobs behind it still run.
    while (auto job = rx.recv()) (void)base::run_guarded(*job);
  });
  // Without a worker, spawn() runs each job where it is called: slower, but
  // every job still ends and hands its result on.
  if (worker) {
    base::JoinHandle(std::move(*worker)).let_go();
    jobs_ = std::move(tx);
  }
}

void ThreadPoolBackground::spawn(std::function<void()> job) {
  if (jobs_) {
    if (auto failed = jobs_->send(std::move(job)); !failed) failed.error()();
  } else {
    job();
  }
}

}  // namespace velto::ui::kit
