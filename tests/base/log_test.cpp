/*
 * Tests for logging. format_record renders a record as a line with a UTC millisecond timestamp, a
 * padded level and an optional target. Filter::parse turns a comma-separated spec into levels per
 * target. A Logger installed with a filter, sink and clock skips formatting for filtered records.
 * DropCounter tells when to report dropped records.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::base::log {
namespace {

using namespace std::chrono;

// Gathers one record into a string so the whole line, trailing newline included, can be compared.
std::string format(system_clock::time_point t, Level level, std::string_view target, std::string_view message) {
  fmt::memory_buffer out;
  format_record(out, t, level, target, message);
  return fmt::to_string(out);
}

const auto kTime = system_clock::time_point{sys_days{2026y / 12 / 15} + 3h + 4min + 5s + 67ms};

TEST(LogFormat, Lines) {
  struct Case {
    Level level;
    std::string_view target, message, line;
  };
  // Level names are padded to five characters, and an empty target drops both the space and the
  // name. Each later line of a message is indented by four spaces, blank lines included.
  const Case cases[] = {
      {Level::Info, "velto::diag", "log file /x", "[2026-12-15T03:04:05.067Z INFO  velto::diag] log file /x\n"},
      {Level::Warn, "velto", "w", "[2026-12-15T03:04:05.067Z WARN  velto] w\n"},
      {Level::Error, "velto_rtc::engine::pipeline", "e",
       "[2026-12-15T03:04:05.067Z ERROR velto_rtc::engine::pipeline] e\n"},
      {Level::Debug, "", "no target", "[2026-12-15T03:04:05.067Z DEBUG] no target\n"},
      {Level::Trace, "t", "a\nb\n\nc", "[2026-12-15T03:04:05.067Z TRACE t] a\n    b\n    \n    c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(kTime, c.level, c.target, c.message), c.line);
}

// 999999 microseconds is 999.999 ms; it prints .999 and does not roll into the next second.
TEST(LogFormat, MillisecondsAreTruncatedNotRounded) {
  EXPECT_EQ(format(system_clock::time_point{sys_days{1999y / 1 / 2}} + 999999us, Level::Info, "x", ""),
            "[1999-01-02T00:00:00.999Z INFO  x] \n");
}

// Per the table, a spec with no level gives Off, a more specific target beats a broader one, level
// names ignore case, and blanks around parts are ignored. max_level is the highest level in any
// directive.
TEST(LogFilter, Directives) {
  struct Case {
    std::string_view spec, target;
    Level level;
  };
  const Case cases[] = {
      {"", "velto", Level::Off},
      {"info", "velto_signal", Level::Info},
      {"WARN", "anything", Level::Warn},
      {"warn,velto::ui=debug", "velto::ui", Level::Debug},
      {"warn,velto::ui=debug", "velto::update", Level::Warn},
      {"velto_rtc=info,velto_rtc::engine=trace", "velto_rtc::engine::pipeline", Level::Trace},
      {"velto_rtc=info,velto_rtc::engine=trace", "velto_rtc::peer", Level::Info},
      {"velto_signal", "velto_signal", Level::Trace},  // a bare target means every level
      {"velto_signal", "velto::ui", Level::Off},       // and nothing else
      {"x=debug,x=error", "x", Level::Error},          // the later directive wins
      {" info , velto=off ", "velto", Level::Off},
      {"bogus=loud,info", "velto", Level::Info},  // a bad directive is skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.level) << c.spec << " / " << c.target;
  }
  EXPECT_EQ(Filter::parse("bogus=loud").rejected(), std::vector<std::string>{"bogus=loud"});
  EXPECT_EQ(Filter::parse("warn,a=trace").max_level(), Level::Trace);
}

// Keeps each write as its own string, so a test sees the exact bytes and the number of writes.
class Capture final : public Sink {
 public:
  explicit Capture(std::vector<std::string>& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.emplace_back(bytes); }
  void flush() override {}

 private:
  std::vector<std::string>& out_;
};

struct Counted {
  int* formats;
};

}  // namespace
}  // namespace velto::base::log

// Counts each run through the pointer and prints 1, so a test can tell a formatted argument from a
// skipped one.
template <>
struct fmt::formatter<velto::base::log::Counted> : fmt::formatter<int> {
  auto format(const velto::base::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<int>::format(1, ctx);
  }
};

namespace velto::base::log {
namespace {

// The info record falls below the warn filter and must not format its argument at all. The
// previous logger is put back before the checks.
TEST(Logger, FilteredRecordsAreNeverFormatted) {
  std::vector<std::string> lines;
  auto previous =
      install(std::make_shared<Logger>(Filter::parse("warn"), std::make_unique<Capture>(lines), [] { return kTime; }));
  int formats = 0;
  info("velto", "{}", Counted{&formats});
  warn("velto", "{}", Counted{&formats});
  install(previous);
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"[2026-12-15T03:04:05.067Z WARN  velto] 1\n"});
}

// Over 300 drops, reports come at totals 1, 129 and 257: the first drop, then every 128 after it.
TEST(DropCounter, ReportsFirstAndEvery128th) {
  DropCounter counter;
  std::vector<std::uint64_t> reported;
  for (int i = 0; i < 300; ++i) {
    if (auto total = counter.add()) reported.push_back(*total);
  }
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 129, 257}));
}

}  // namespace
}  // namespace velto::base::log
