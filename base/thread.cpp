#include "base/thread.hpp"

#include <pthread.h>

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

namespace detail {
void enter_named_thread(std::string name) {
  ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
  thread_name = std::move(name);
}
}  // namespace detail

}  // namespace velto::base
