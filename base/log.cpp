/*
 * Parses directive strings into a Filter, formats records as single lines and routes them through
 * one process-wide Logger. Filter::parse builds a list of target prefixes sorted longest first,
 * plus a default level; level_for scans that list, and max_level gives the most verbose level any
 * entry allows. install publishes a logger and stores that level in detail::max_level. The inline
 * enabled() in the header can then reject most records with one atomic load before enabled_slow
 * asks the installed logger's own filter.
 */
#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velto::base::log {

namespace {

// Indexed by the numeric value of Level (Off = 0 through Trace = 5), so this order must follow the
// enum.
constexpr std::array<std::string_view, 6> kLevelNames = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// Compares case-insensitively, so "Warn" and "WARN" both give Level::Warn; any other word, the
// empty one included, gives nothing.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Strips only ASCII blanks; a string of nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

Filter::Filter(Level default_level) : default_level_(default_level) {}

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto item = trim(spec.substr(0, comma));
    // The last item has no comma after it, so taking it empties spec and ends the loop; "a,,b"
    // yields an empty middle item, which is skipped below.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // A single word is either a bare level, which becomes the new default, or a bare target
    // allowed every level, so a level name such as "debug" can never be a bare target.
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level_ = *level;
      } else {
        filter.set_directive(item, Level::Trace);
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    // Items such as "=info", "ui=loud" or "ui=" are kept verbatim in rejected_ and change nothing
    // else.
    if (target.empty() || !level) {
      filter.rejected_.emplace_back(item);
      continue;
    }
    filter.set_directive(target, *level);
  }
  // Longest first so the first match is the most specific.
  std::ranges::stable_sort(filter.directives_,
                           [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

// A later directive for the same target replaces an earlier one.
void Filter::set_directive(std::string_view target, Level level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::string(target), level});
}

// With "velto=info,velto::ui=trace" the list is velto::ui, then velto. "velto::ui::chat" gets
// Trace, and "velto_signal" gets Info, because matching is a plain byte prefix with no module
// boundary.
Level Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return default_level_;
}

// Level values grow with verbosity, so std::max keeps the most verbose; an "off" directive never
// raises the result.
Level Filter::max_level() const {
  Level most = default_level_;
  for (const auto& d : directives_) most = std::max(most, d.level);
  return most;
}

void format_record(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                   std::string_view target, std::string_view message) {
  using namespace std::chrono;
  // Flooring to milliseconds and then to days splits the time into a UTC date and the time since
  // midnight; subseconds() counts milliseconds because ms has that precision.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  auto it = std::back_inserter(out);
  // {:<5} pads the level name to five columns, so "INFO" becomes "INFO " and the target starts in
  // the same column at every level.
  fmt::format_to(it, "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5}", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(), level_name(level));
  if (!target.empty()) {
    out.push_back(' ');
    out.append(target);
  }
  out.append(std::string_view("] "));
  // Each line break gets four blanks after it, so "a\nb" becomes "a\n    b" and continuation lines
  // sit indented under the header.
  for (std::size_t pos = 0;;) {
    const auto nl = message.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.append(message.substr(pos));
      break;
    }
    out.append(message.substr(pos, nl - pos));
    out.append(std::string_view("\n    "));
    pos = nl + 1;
  }
  out.push_back('\n');
}

Logger::Logger(Filter filter, std::unique_ptr<Sink> sink, WallClock clock)
    : filter_(std::move(filter)), sink_(std::move(sink)), clock_(std::move(clock)) {
  // An empty WallClock falls back to the system clock, so log never calls an empty function.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::log(Level level, std::string_view target, std::string_view message) {
  // log is public, so this check also covers callers that skip the inline enabled().
  if (!enabled(level, target)) return;
  // The record is formatted before the lock is taken, so threads contend only for the sink's write
  // and flush.
  fmt::memory_buffer line;
  format_record(line, clock_(), level, target, message);
  std::lock_guard lock(mutex_);
  sink_->write(std::string_view(line.data(), line.size()));
  sink_->flush();
}

namespace detail {

// Starts at Off, so the inline enabled() rejects every record before the first install.
std::atomic<Level> max_level{Level::Off};

namespace {
std::mutex install_mutex;  // orders installs with their max-level update
std::atomic<std::shared_ptr<Logger>> installed;
}  // namespace

bool enabled_slow(Level level, std::string_view target) {
  // The loaded shared_ptr keeps the logger alive for this call even if install replaces it
  // meanwhile.
  const auto logger = installed.load();
  return logger && logger->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  if (const auto logger = installed.load()) logger->log(level, target, message);
}

}  // namespace detail

std::shared_ptr<Logger> install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(detail::install_mutex);
  // The gate is stored before the swap. For a moment it may belong to the new logger while the old
  // one is still installed, and enabled_slow then decides with the installed logger's own filter.
  // A null logger sets Off, which stops records at the first check.
  detail::max_level.store(logger ? logger->filter().max_level() : Level::Off, std::memory_order_relaxed);
  return detail::installed.exchange(std::move(logger));
}

std::shared_ptr<Logger> current() { return detail::installed.load(); }

}  // namespace velto::base::log
