#include "app/diag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"
#include "platform/known_folders.hpp"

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

int open_log_file(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return -1;
  const auto file = dir / "velto.log";
  if (const auto size = fs::file_size(file, ec); !ec && size >= kRotateAtBytes) {
    fs::rename(file, dir / "velto.log.1", ec);  // a failed rotation keeps appending to the old file
  }
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

DiagWriter::DiagWriter(int file_fd, LogRing& ring, int stderr_fd)
    : file_fd_(file_fd), ring_(ring), stderr_fd_(stderr_fd) {}

DiagWriter::~DiagWriter() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void DiagWriter::write(std::string_view bytes) {
  write_all(stderr_fd_, bytes);
  if (file_fd_ >= 0) write_all(file_fd_, bytes);
  ring_.append_lines(base::to_valid_utf8(bytes));
}

void DiagWriter::flush() {
  // Standard error and the file are written unbuffered: nothing waits.
}

std::shared_ptr<base::log::Logger> open_diag_logger(const DiagSetup& setup) {
  const int fd = setup.dir ? open_log_file(*setup.dir) : -1;
  auto filter = setup.filter ? base::log::Filter::parse(*setup.filter) : base::log::Filter(base::log::Level::Info);
  auto writer = std::make_unique<DiagWriter>(fd, setup.ring ? *setup.ring : log_ring(), setup.stderr_fd);
  auto logger = std::make_shared<base::log::Logger>(std::move(filter), std::move(writer), setup.clock);
  if (fd >= 0) {
    logger->log(base::log::Level::Info, kDiagTarget, fmt::format("log file {}", (*setup.dir / "velto.log").string()));
  } else {
    logger->log(base::log::Level::Warn, kDiagTarget, "no writable log directory; logs live in memory only");
  }
  return logger;
}

void init_logging() {
  DiagSetup setup;
  setup.dir = log_dir();
  if (const char* filter = std::getenv("VELTO_LOG")) setup.filter = filter;
  // The colour style is read for the facility's sake, but lines never carry
  // colour: the same text goes to the terminal, the file and the ring.
  (void)std::getenv("VELTO_LOG_STYLE");
  base::log::install(open_diag_logger(setup));
}

}  // namespace velto::app
