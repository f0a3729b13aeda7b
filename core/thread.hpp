#pragma once
// Named threads. The full name is kept for the log and for
// current_thread_name(); the operating system gets at most 15 bytes of it
// (Linux's limit), cut at a character boundary.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace velto {

// The name the calling thread was started with ("" for threads not started here).
std::string_view current_thread_name();

// The name the operating system would keep: the first 15 bytes, not splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

namespace detail {
void enter_named_thread(std::string name);
}

// Starts `fn` on a new thread called `name`. Fails with the system's text
// when the thread cannot be created; never throws.
template <typename F>
std::expected<std::thread, std::string> spawn_thread(std::string name, F&& fn) {
  try {
    return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
      detail::enter_named_thread(std::move(name));
      std::move(fn)();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velto
