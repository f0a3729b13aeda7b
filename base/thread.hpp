#pragma once
// Named threads. The full name is kept for the log and for
// current_thread_name(); the operating system gets at most 15 bytes of it
// (Linux's limit), cut at a character boundary.

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace velto::base {

// The name the calling thread was started with ("" for threads not started here).
std::string_view current_thread_name();

// The name the operating system would keep: the first 15 bytes, not splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// The log target of exceptions that reached a thread's entry.
inline constexpr std::string_view kThreadTarget = "velto::thread";

// The text of a caught exception: what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& error);

// Logs at error level an exception that reached the calling thread's entry
// (or a worker's job): "uncaught exception on thread {name}: {text}".
void report_thread_exception(std::string_view text);

// Runs `fn` and catches whatever escapes it: no exception ends the program.
// An escaped exception is reported (report_thread_exception) and its text
// handed back, for the caller's own failure report; none when `fn` returned.
template <typename F>
std::optional<std::string> run_guarded(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (...) {
    try {
      std::string text = exception_text(std::current_exception());
      report_thread_exception(text);
      return text;
    } catch (...) {
      return std::string("unknown exception");  // no memory left even for the report
    }
  }
}

namespace detail {
void enter_named_thread(std::string name);
}

// Starts `fn` on a new thread called `name`. Fails with the system's text
// when the thread cannot be created; never throws. An exception that
// escapes `fn` ends only its thread, with an error line naming it.
template <typename F>
std::expected<std::thread, base::Error> spawn_thread(std::string name, F&& fn) {
  try {
    return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
      detail::enter_named_thread(std::move(name));
      (void)run_guarded(std::move(fn));
    });
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(std::string(e.what())));
  }
}

// An owned thread that may be joined once or let go: dropping a handle that
// was not joined detaches its thread instead of ending the program.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::thread thread) : thread_(std::move(thread)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      let_go();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~JoinHandle() { let_go(); }

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread to end; does nothing when there is none.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Releases the thread without waiting for it.
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

// Waits until `deadline` at most for the handle's thread to end. True when
// it ended (or there was none); otherwise the thread is let go, still
// running, and the answer is false. The handle is empty afterwards.
bool join_until(JoinHandle& handle, std::chrono::steady_clock::time_point deadline);

}  // namespace velto::base
