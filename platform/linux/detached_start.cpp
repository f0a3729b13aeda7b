/*
 * Starts a program by absolute path so that it outlives and is never reaped by this process: the
 * child calls setsid and forks again, then exits, so the grandchild is left to init. The
 * grandchild's standard streams go to /dev/null before execv. A failed fork or exec is reported as
 * a raw errno value through a close-on-exec pipe. The parent reaps the middle child, then reads
 * that pipe to tell success from failure.
 */
#include "platform/detached_start.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velto::platform {

namespace {

// Saves errno before the write can change it; a short or failed write leaves the parent reading
// fewer bytes, and the start then counts as a success.
void write_errno(int fd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(fd, &e, sizeof e);
}

}  // namespace

std::expected<void, std::error_code> start_detached(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  if (!program.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Argument strings and the pointer array are built before fork, since the child may only make
  // async-signal-safe calls and must not allocate.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful one
  // closes it (O_CLOEXEC) and the read sees the end.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_errno(report[1]);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);  // the grandchild is adopted by init, which reaps it
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::execv(argv[0], argv.data());
    write_errno(report[1]);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Once the middle child is reaped, the read below ends either with an errno from the grandchild
  // or with end of stream when exec closes the last write end.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means the second fork or the exec failed; zero bytes means the exec succeeded.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    return std::unexpected(std::error_code(exec_errno, std::system_category()));
  }
  return {};
}

}  // namespace velto::platform
