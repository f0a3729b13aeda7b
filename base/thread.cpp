#include "base/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.hpp"

namespace velto::base {

namespace {
thread_local std::string thread_name;
}

std::string_view current_thread_name() { return thread_name; }

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t limit = 15;
  if (name.size() <= limit) return std::string(name);
  std::size_t cut = limit;
  // Step back over continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_thread_exception(std::string_view text) {
  const std::string_view name = thread_name.empty() ? std::string_view("(unnamed)") : std::string_view(thread_name);
  log::error(kThreadTarget, "uncaught exception on thread {}: {}", name, text);
}

namespace detail {
void enter_named_thread(std::string name) {
  ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
  thread_name = std::move(name);
}
}  // namespace detail

bool join_until(JoinHandle& handle, std::chrono::steady_clock::time_point deadline) {
  if (!handle.joinable()) return true;
  // A thread cannot be joined with a time limit: a helper joins it and
  // says when it is done; the helper is let go with it when it is not.
  struct Joined {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto joined = std::make_shared<Joined>();
  auto helper = spawn_thread("velto-join", [joined, worker = std::move(handle)]() mutable {
    worker.join();
    std::lock_guard lock(joined->mutex);
    joined->done = true;
    joined->cv.notify_all();
  });
  if (!helper) return false;  // the worker was let go with the lambda
  std::unique_lock lock(joined->mutex);
  if (!joined->cv.wait_until(lock, deadline, [&] { return joined->done; })) {
    lock.unlock();
    helper->detach();
    return false;
  }
  lock.unlock();
  helper->join();
  return true;
}

}  // namespace velto::base
