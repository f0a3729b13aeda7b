/*
 * Tests the diagnostic logging: LogRing's line splitting and its cap on kept lines, the logger
 * that writes each record to a file and the ring at once, the fallback to memory only when no
 * usable file exists, rotation to "velto.log.1" at kRotateAtBytes both when opening and while
 * running, UTF-8 repair that only the ring gets, and the log folder under LOCALAPPDATA. Every
 * logger gets a fixed clock and a stderr that discards output, so whole lines can be compared as
 * text.
 */
#include "app/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_dir.hpp"

namespace velto::app {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A fixed wall clock, so every record carries the same timestamp and expected lines can be written
// out in full.
const base::log::WallClock kClock = [] { return system_clock::time_point{sys_days{2026y / 1 / 2} + 5s}; };

// Reads the file as raw bytes, so "\r" and invalid UTF-8 come back unchanged for exact comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stderr descriptor whose output is discarded, closed when the test ends, so the logger's echo
// stays out of the test output.
struct DevNull {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~DevNull() { ::close(fd); }
};

// Only "\n" and "\r\n" end a line: a lone "\r" stays inside ("b\rc"), empty lines are dropped,
// trailing text without a break is kept, and a line of four blanks is not treated as empty.
TEST(LogRing, SplitsRecordsIntoLines) {
  LogRing ring(10);
  ring.append_lines("[t INFO  x] first\n    second\n");
  ring.append_lines("a\r\nb\rc\n\n\nlast without break");
  ring.append_lines("    \n");  // an empty message line is four blanks, not empty
  EXPECT_EQ(ring.lines(),
            (std::vector<std::string>{"[t INFO  x] first", "    second", "a", "b\rc", "last without break", "    "}));
}

TEST(LogRing, KeepsTheNewestLines) {
  LogRing ring;
  for (int i = 1; i <= 2501; ++i) ring.append_lines(fmt::format("line {}\n", i));
  const auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 2500u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 2501");
}

// The logs folder does not exist beforehand. The Debug record is filtered out, the first record
// announces the file, and a second message line is indented by four spaces in both the file and
// the ring.
TEST(DiagLogger, WritesFileAndRingAndAnnouncesTheFile) {
  test::TempDir tmp;
  LogRing ring;
  DevNull err;
  const auto dir = tmp / "Velto" / "logs";
  auto logger =
      open_diag_logger({.dir = dir, .filter = std::nullopt, .clock = kClock, .ring = &ring, .stderr_fd = err.fd});
  logger->log(base::log::Level::Debug, "velto", "hidden at the default level");
  logger->log(base::log::Level::Info, "velto", "two\nlines");
  const std::string first = "[2026-01-02T00:00:05.000Z INFO  velto::diag] log file " + (dir / "velto.log").string();
  EXPECT_EQ(read_file(dir / "velto.log"), first + "\n[2026-01-02T00:00:05.000Z INFO  velto] two\n    lines\n");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{first, "[2026-01-02T00:00:05.000Z INFO  velto] two", "    lines"}));
}

// The "warn" filter removes the Info record, yet the memory-only warning still reaches the ring.
TEST(DiagLogger, WithoutAFolderWarnsEvenWhenFilteredToWarn) {
  LogRing ring;
  DevNull err;
  auto logger =
      open_diag_logger({.dir = std::nullopt, .filter = "warn", .clock = kClock, .ring = &ring, .stderr_fd = err.fd});
  logger->log(base::log::Level::Info, "velto", "Velto 0.6.5 start");
  EXPECT_EQ(ring.lines(), std::vector<std::string>{"[2026-01-02T00:00:05.000Z WARN  velto::diag] no writable log "
                                                   "directory; logs live in memory only"});
}

// A folder cannot be created below a regular file, so the only ring line is the memory-only
// warning.
TEST(DiagLogger, UnwritableFolderMeansMemoryOnly) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  LogRing ring;
  DevNull err;
  auto logger = open_diag_logger(
      {.dir = tmp / "file" / "logs", .filter = std::nullopt, .clock = kClock, .ring = &ring, .stderr_fd = err.fd});
  ASSERT_EQ(ring.lines().size(), 1u);
  EXPECT_TRUE(ring.lines()[0].ends_with("no writable log directory; logs live in memory only"));
}

TEST(DiagLogger, RotatesOnlyAboveFourMebibytes) {
  // The boundary in both directions: one byte below kRotateAtBytes is appended to, exactly
  // kRotateAtBytes is rotated.
  for (const std::uintmax_t size : {kRotateAtBytes - 1, kRotateAtBytes}) {
    test::TempDir tmp;
    const auto dir = tmp.path();
    // The comma expression creates the file with a temporary stream, then sets its length to
    // `size`.
    fs::resize_file((std::ofstream(dir / "velto.log"), dir / "velto.log"), size);
    std::ofstream(dir / "velto.log.1") << "older";
    LogRing ring;
    DevNull err;
    open_diag_logger({.dir = dir, .filter = std::nullopt, .clock = kClock, .ring = &ring, .stderr_fd = err.fd});
    if (size < kRotateAtBytes) {
      EXPECT_EQ(read_file(dir / "velto.log.1"), "older");
      EXPECT_GT(fs::file_size(dir / "velto.log"), size);  // appended to
    } else {
      // The whole old file moved to "velto.log.1", so its size is exactly `size`, and the new file
      // begins with the announcement.
      EXPECT_EQ(fs::file_size(dir / "velto.log.1"), size);  // replaced the older generation
      EXPECT_TRUE(read_file(dir / "velto.log").starts_with("[2026-01-02T00:00:05.000Z INFO  velto::diag] log file"));
    }
  }
}

// A file one byte short of the limit survives opening, the announcement then fills it, and the
// next record must rotate first. When "velto.log.1" is a non-empty folder the rename fails and
// records are appended to the full file instead.
TEST(DiagLogger, RotatesWhileRunningOnceTheFileIsFull) {
  struct Row {
    const char* name;
    bool older_in_the_way;  // velto.log.1 a folder that no rename can replace
  };
  for (const Row row : {Row{"rotates", false}, Row{"a failed rotation appends", true}}) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const auto dir = tmp.path();
    const std::uintmax_t start = kRotateAtBytes - 1;  // stays at start-up
    fs::resize_file((std::ofstream(dir / "velto.log"), dir / "velto.log"), start);
    if (row.older_in_the_way) {
      fs::create_directories(dir / "velto.log.1" / "kept");
    } else {
      std::ofstream(dir / "velto.log.1") << "older";
    }
    LogRing ring;
    DevNull err;
    auto logger =
        open_diag_logger({.dir = dir, .filter = std::nullopt, .clock = kClock, .ring = &ring, .stderr_fd = err.fd});
    // Worked sizes: the file starts at kRotateAtBytes - 1 bytes, and any announcement brings it to
    // at least kRotateAtBytes.
    const std::uintmax_t full = fs::file_size(dir / "velto.log");  // the "log file" record made it full
    ASSERT_GE(full, kRotateAtBytes);
    logger->log(base::log::Level::Info, "velto", "after");
    logger->log(base::log::Level::Info, "velto", "and after");
    const std::string records =
        "[2026-01-02T00:00:05.000Z INFO  velto] after\n[2026-01-02T00:00:05.000Z INFO  velto] and after\n";
    if (row.older_in_the_way) {
      // A failed rotation loses nothing: the file grows by exactly the two records' bytes.
      EXPECT_EQ(fs::file_size(dir / "velto.log"), full + records.size());
      EXPECT_TRUE(fs::is_directory(dir / "velto.log.1" / "kept"));
    } else {
      EXPECT_EQ(fs::file_size(dir / "velto.log.1"), full);
      // Only the first record rotates; the second is appended to the fresh file.
      EXPECT_EQ(read_file(dir / "velto.log"), records);
    }
  }
}

// A fifo, a link to a character device and a folder are all refused as the log file. The time
// limit shows that opening the fifo did not block waiting for a reader.
TEST(DiagLogger, ALogPathThatIsNoFileMeansMemoryOnlyAtOnce) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Row> rows = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    row.make(tmp / "velto.log");
    LogRing ring;
    DevNull err;
    const auto started = steady_clock::now();
    auto logger = open_diag_logger(
        {.dir = tmp.path(), .filter = std::nullopt, .clock = kClock, .ring = &ring, .stderr_fd = err.fd});
    logger->log(base::log::Level::Info, "velto", "still logged");
    EXPECT_LT(steady_clock::now() - started, 2s);
    // The memory-only warning, then the "still logged" record.
    ASSERT_EQ(ring.lines().size(), 2u);
    EXPECT_TRUE(ring.lines()[0].ends_with("no writable log directory; logs live in memory only"));
  }
}

// The file gets the bytes as written, while the ring replaces the invalid 0xFF with U+FFFD (EF BF
// BD). The writer is destroyed in the inner scope before the file is read.
TEST(DiagWriter, InvalidUtf8IsRepairedInTheRingOnly) {
  test::TempDir tmp;
  const int fd = ::open((tmp / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  LogRing ring;
  DevNull err;
  {
    DiagWriter writer(fd, ring, err.fd);
    writer.write("bad \xff byte\n");
  }
  EXPECT_EQ(read_file(tmp / "log"), "bad \xff byte\n");
  EXPECT_EQ(ring.lines(), std::vector<std::string>{"bad \xEF\xBF\xBD byte"});
}

TEST(LogDir, FollowsLocalAppData) {
  const char* saved = std::getenv("LOCALAPPDATA");
  const std::string keep = saved ? saved : "";
  ::setenv("LOCALAPPDATA", "", 1);
  // An empty LOCALAPPDATA is treated like an unset one, which gives a relative folder.
  EXPECT_EQ(log_dir(), fs::path("Velto") / "logs");  // relative to the working folder
  ::setenv("LOCALAPPDATA", "/data", 1);
  EXPECT_EQ(log_file_path(), fs::path("/data/Velto/logs/velto.log"));
  // Restores the previous value, or removes the variable, so later tests see the environment they
  // started with.
  if (saved) {
    ::setenv("LOCALAPPDATA", keep.c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

}  // namespace
}  // namespace velto::app
