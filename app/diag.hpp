#pragma once
// Where log records go: standard error, the log file (one older generation
// kept) and a memory ring of the last 2,500 lines.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace velto::app {

inline constexpr std::string_view kDiagTarget = "velto::diag";
inline constexpr std::size_t kRingLines = 2500;
// A log file of this size or more is moved aside, at start-up and whenever
// it grows that far while the program runs.
inline constexpr std::uintmax_t kRotateAtBytes = 4 * 1024 * 1024 + 1;

// The last lines logged, oldest first. Thread-safe.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity = kRingLines) : capacity_(capacity) {}
  // Splits `text` at "\n" (dropping a "\r" right before it) and appends every
  // non-empty line, all under one lock so a record's lines stay together.
  void append_lines(std::string_view text);
  std::vector<std::string> lines() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The process-wide memory log.
LogRing& log_ring();

// The log folder: $LOCALAPPDATA/Velto/logs. Where LOCALAPPDATA is unset (as
// on Linux) the user's state folder stands in: $XDG_STATE_HOME, else
// ~/.local/state. Absent when none of them is set. Computes only.
std::optional<std::filesystem::path> log_dir();
std::optional<std::filesystem::path> log_file_path();

// velto.log in the log folder, opened for appending. It is only ever a
// regular file: a FIFO or a device at its path is refused without waiting.
// Once it holds kRotateAtBytes or more it is renamed velto.log.1, replacing
// the older generation, and a new velto.log is started; a rotation that
// fails keeps appending to the file and is tried again once as much more
// has been written.
class LogFile {
 public:
  // Creates the folder, rotates a full file and opens velto.log; absent
  // when the folder cannot be made or no regular file can be opened.
  static std::optional<LogFile> open(const std::filesystem::path& dir);
  // A file that is appended to and never rotated; takes ownership of `fd`.
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile();

  // Writes one record, rotating first when the file is full; failures are silent.
  void append(std::string_view bytes);

 private:
  LogFile(std::filesystem::path dir, int fd, std::uintmax_t size);
  void rotate();

  std::optional<std::filesystem::path> dir_;  // none: never rotated
  int fd_ = -1;
  std::uintmax_t size_ = 0;  // what the file holds, as far as this process knows
  std::uintmax_t rotate_at_ = kRotateAtBytes;
};

// The sink: copies every record to standard error, to the log file when one
// is open, and line by line into a ring.
class DiagWriter final : public base::log::Sink {
 public:
  DiagWriter(std::optional<LogFile> file, LogRing& ring, int stderr_fd = 2);
  // Takes ownership of `file_fd` (-1 for none); that file is never rotated.
  DiagWriter(int file_fd, LogRing& ring, int stderr_fd = 2);
  DiagWriter(const DiagWriter&) = delete;
  DiagWriter& operator=(const DiagWriter&) = delete;

  void write(std::string_view bytes) override;
  void flush() override;

 private:
  std::optional<LogFile> file_;
  LogRing& ring_;
  int stderr_fd_;
};

struct DiagSetup {
  std::optional<std::filesystem::path> dir;  // the log folder, absent for none
  std::optional<std::string> filter;         // the filter text, absent for "info"
  base::log::WallClock clock;                // empty for the system clock
  LogRing* ring = nullptr;                   // null for the process-wide ring
  int stderr_fd = 2;
};

// Opens the log file (LogFile::open), builds the logger and
// writes its first record ("log file {}" or the memory-only warning).
std::shared_ptr<base::log::Logger> open_diag_logger(const DiagSetup& setup);

// The program's set-up from the environment (VELTO_LOG, the folders above);
// installs the result as the process-wide logger. Called once, first.
void init_logging();

}  // namespace velto::app
