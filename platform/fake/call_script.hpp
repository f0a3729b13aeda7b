#pragma once
// What the fake back ends answer and what they were asked: planned failures
// by call name and count, and the record of every call in order.

#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/call_gate.hpp"
#include "platform/win_error.hpp"

namespace velto::platform::fake {

class CallScript final : public CallGate {
 public:
  static constexpr std::size_t forever = std::numeric_limits<std::size_t>::max();

  // After the next `skip` calls named `call` (the system's name, as
  // "BitBlt"), the following `times` calls fail with `error`.
  void fail(std::string call, WinError error, std::size_t skip = 0, std::size_t times = 1);

  // Counts and records one call; the planned failure for it, if any.
  std::optional<WinError> enter(std::string_view call, std::string text) override;

  // Every call as "Name(arguments)", in the order they were made.
  std::vector<std::string> calls() const;
  // The calls whose name is `call`.
  std::vector<std::string> calls_named(std::string_view call) const;
  std::size_t count(std::string_view call) const;
  void clear_calls();

 private:
  struct Plan {
    std::string call;
    WinError error;
    std::size_t first;  // 1-based numbers of the failing calls, inclusive
    std::size_t last;
  };
  mutable std::mutex mutex_;
  std::vector<Plan> plans_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::vector<std::string> log_;
};

}  // namespace velto::platform::fake
