#include "app/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/pipe.hpp"

namespace velto::app {

namespace fs = std::filesystem;

void LogRing::append_lines(std::string_view text) {
  std::lock_guard lock(mutex_);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (lines_.size() >= capacity_) lines_.pop_front();
    lines_.emplace_back(line);
  }
}

std::vector<std::string> LogRing::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

LogRing& log_ring() {
  static LogRing ring;
  return ring;
}

std::optional<fs::path> log_dir() {
  auto base = platform::local_app_data();
  if (!base) return std::nullopt;
  return *base / "Velto" / "logs";
}

std::optional<fs::path> log_file_path() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  return *dir / "velto.log";
}

namespace {

// Writes all of `bytes`, retrying interrupted writes; gives up silently on
// any other failure or a write that takes nothing.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Moves a full velto.log aside; a failed rename leaves it in place.
bool rotate_log_file(const fs::path& dir) {
  std::error_code ec;
  fs::rename(dir / "velto.log", dir / "velto.log.1", ec);
  return !ec;
}

}  // namespace

std::optional<LogFile> LogFile::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const auto file = dir / "velto.log";
  // Only a regular file has a size here: anything else is refused below.
  if (const auto size = fs::file_size(file, ec); !ec && size >= kRotateAtBytes) rotate_log_file(dir);
  auto opened = platform::open_regular_append(file);
  if (!opened) return std::nullopt;
  return LogFile(dir, opened->fd, opened->size);
}

LogFile::LogFile(fs::path dir, int fd, std::uintmax_t size) : dir_(std::move(dir)), fd_(fd), size_(size) {}

LogFile::LogFile(LogFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      rotate_at_(other.rotate_at_) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::append(std::string_view bytes) {
  if (fd_ < 0) return;
  if (dir_ && size_ >= rotate_at_) rotate();
  write_all(fd_, bytes);
  size_ += bytes.size();
}

void LogFile::rotate() {
  // The old file stays open until a new one is: no record is lost to a
  // folder that refuses the new file.
  std::optional<platform::AppendFile> fresh;
  if (rotate_log_file(*dir_)) {
    if (auto opened = platform::open_regular_append(*dir_ / "velto.log")) fresh = *opened;
  }
  if (!fresh) {
    rotate_at_ = size_ + kRotateAtBytes;
    return;
  }
  ::close(fd_);
  fd_ = fresh->fd;
  size_ = fresh->size;
  rotate_at_ = kRotateAtBytes;
}

DiagWriter::DiagWriter(std::optional<LogFile> file, LogRing& ring, int stderr_fd)
    : file_(std::move(file)), ring_(ring), stderr_fd_(stderr_fd) {}

DiagWriter::DiagWriter(int file_fd, LogRing& ring, int stderr_fd)
    : DiagWriter(file_fd >= 0 ? std::optional<LogFile>(std::in_place, file_fd) : std::nullopt, ring, stderr_fd) {}

void DiagWriter::write(std::string_view bytes) {
  write_all(stderr_fd_, bytes);
  if (file_) file_->append(bytes);
  ring_.append_lines(base::to_valid_utf8(bytes));
}

void DiagWriter::flush() {
  // Standard error and the file are written unbuffered: nothing waits.
}

std::shared_ptr<base::log::Logger> open_diag_logger(const DiagSetup& setup) {
  auto file = setup.dir ? LogFile::open(*setup.dir) : std::nullopt;
  const bool have_file = file.has_value();
  auto filter = setup.filter ? base::log::Filter::parse(*setup.filter) : base::log::Filter(base::log::Level::Info);
  auto writer = std::make_unique<DiagWriter>(std::move(file), setup.ring ? *setup.ring : log_ring(), setup.stderr_fd);
  auto logger = std::make_shared<base::log::Logger>(std::move(filter), std::move(writer), setup.clock);
  if (have_file) {
    logger->log(base::log::Level::Info, kDiagTarget, fmt::format("log file {}", (*setup.dir / "velto.log").string()));
  } else {
    logger->log(base::log::Level::Warn, kDiagTarget, "no writable log directory; logs live in memory only");
  }
  return logger;
}

void init_logging() {
  // A standard error whose reader has gone (a closed terminal, `| head`)
  // makes a write fail, not the program end.
  platform::ignore_broken_pipe_signal();
  DiagSetup setup;
  setup.dir = log_dir();
  if (const char* filter = std::getenv("VELTO_LOG")) setup.filter = filter;
  // The colour style is read for the facility's sake, but lines never carry
  // colour: the same text goes to the terminal, the file and the ring.
  (void)std::getenv("VELTO_LOG_STYLE");
  base::log::install(open_diag_logger(setup));
}

}  // namespace velto::app
