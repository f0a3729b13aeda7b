#pragma once
// The process-wide logging facade: every record has a level, a target (the
// module path of its origin, such as "velto_signal" or "velto::ui") and a
// message. Formatting happens only when the level passes the filter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto::base::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// A filter in directive syntax: a comma-separated list of `level`,
// `target=level` or a bare `target` (which means every level). A target
// directive matches every target that starts with it; the longest match wins;
// a bare level applies to every target no directive names. Without a bare
// level, targets no directive names are off. Directives that do not parse are
// skipped and listed in `rejected`.
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level default_level);
  static Filter parse(std::string_view spec);

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level != Level::Off && level <= level_for(target); }
  // The most verbose level any target may log at: a cheap first check.
  Level max_level() const;
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  void set_directive(std::string_view target, Level level);

  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
  Level default_level_ = Level::Off;
  std::vector<std::string> rejected_;
};

// Where formatted records go. write() takes one whole record (header through
// the final line ending); the logger calls it and then flush() under its own
// lock, so records never interleave.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Formats one record as a log line: "[2026-01-02T03:04:05.678Z INFO  target] message\n",
// with every line break inside the message followed by four blanks.
void format_record(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                   std::string_view target, std::string_view message);

class Logger {
 public:
  Logger(Filter filter, std::unique_ptr<Sink> sink, WallClock clock = {});
  const Filter& filter() const { return filter_; }
  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  // Writes one record when the filter lets it pass.
  void log(Level level, std::string_view target, std::string_view message);

 private:
  Filter filter_;
  std::unique_ptr<Sink> sink_;
  WallClock clock_;
  std::mutex mutex_;
};

namespace detail {
extern std::atomic<Level> max_level;
void dispatch(Level level, std::string_view target, std::string_view message);
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

// Installs the process-wide logger and returns the one it replaces (none
// before the first install: until then nothing is logged).
std::shared_ptr<Logger> install(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> current();

inline bool enabled(Level level, std::string_view target) {
  return level <= detail::max_level.load(std::memory_order_relaxed) && level != Level::Off &&
         detail::enabled_slow(level, target);
}

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  detail::dispatch(level, target, std::string_view(message.data(), message.size()));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Counts events on a hot path and says when to log: on the first event and
// on every 128th after it (totals 1, 129, 257, ...). Thread-safe.
class DropCounter {
 public:
  // Adds one; returns the new total when this one should be logged.
  std::optional<std::uint64_t> add() {
    const auto total = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total % 128 == 1) return total;
    return std::nullopt;
  }
  std::uint64_t total() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace velto::base::log
