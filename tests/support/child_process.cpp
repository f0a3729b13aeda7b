/*
 * Starts and stops the programs a test needs, in two ways. ChildProcess spawns the program as a
 * child leading its own process group, optionally with pipes to its standard input and from its
 * standard output, reaps it with waitpid and keeps the exit status, and signals the whole group
 * when stopping. DetachedProcess forks twice so that the program ends up with another parent,
 * learns its pid through a pipe, and recognises it later by the start time in /proc, because the
 * test cannot reap it. The free functions poll for a path or a TCP port and pick a loopback port.
 */
#include "tests/support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace velto::test {

namespace {

// The test's environment with `extra` ("NAME=value") in place of what it had of those names.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    // The prefix keeps the '=', so "LANG=C" removes an entry "LANG=en" but keeps "LANGUAGE=en".
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

// Used by DetachedProcess, whose execve does no PATH search: a name with a slash is taken as
// given, otherwise each PATH directory is tried in order and the first executable file wins.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    // For the last directory find gives npos, so min clamps end to what is left, and remove_prefix
    // below likewise clamps so that the loop ends after it.
    const auto end = std::min(dirs.find(':'), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  throw std::runtime_error("cannot find " + name);
}

// Field 22 of /proc/<pid>/stat (the start time), empty once the process is
// gone or a zombie.
std::string start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself hold ')' or spaces, so fields are counted from the
  // last ')'; close + 2 skips ") " and lands on field 3, the state. For "42 (a) b) S 1 ..." the
  // stream starts at "S".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    // A zombie counts as gone: the test never reaps a detached program, so running() must report
    // it ended before its new parent collects it.
    if (i == 3 && field == "Z") return {};
    if (i == 22) return field;
  }
  return {};
}

}  // namespace

// The char* arrays point into argv and env, which both live until posix_spawnp has returned.
ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  auto env = environment_with(options.env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = options.output ? options.output->string() : "/dev/null";
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // With pipes, standard output is the pipe and only standard error goes to the output file;
  // otherwise standard input reads /dev/null and standard error is a copy of standard output, so
  // both append to the same file.
  if (options.pipe_stdio) {
    // A program that stops reading must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give the child new
    // descriptors 0 and 1 that lack the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stop() reaches whatever it starts itself.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group id 0 makes the child lead a group whose id is its own pid, which is what kill(-pid_,
  // ...) in stop() addresses.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here, so that the child's exit gives read_line end of output and a
  // write after it stops reading fails with EPIPE.
  if (options.pipe_stdio) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
  }
  // posix_spawnp reports its error as the return value, not in errno, hence strerror(rc).
  if (rc != 0) {
    close_stdin();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  // Closing standard input first lets a program that reads until end of input see that end before
  // the SIGTERM.
  close_stdin();
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

bool ChildProcess::write_stdin(std::string_view text) {
  while (!text.empty() && stdin_fd_ >= 0) {
    // A reader that has gone shows as EPIPE: the constructor ignores SIGPIPE.
    const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Also false when standard input was already closed or never piped, even for empty text.
  return stdin_fd_ >= 0;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are handed out before any further read, so several lines that arrived in one
    // read come back one per call.
    if (const auto end = stdout_buffer_.find('\n'); end != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, end);
      stdout_buffer_.erase(0, end + 1);
      return line;
    }
    // After end of output a trailing piece without a line feed is returned once: with "done" left
    // in the buffer the next call gives "done" and the one after nullopt.
    if (stdout_fd_ < 0) {
      if (stdout_buffer_.empty()) return std::nullopt;
      return std::exchange(stdout_buffer_, {});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the program closed its output; the descriptor is closed and the loop goes
    // back to drain the buffer.
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      continue;
    }
    stdout_buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::running() {
  // Once the child is reaped its pid may belong to another process, so the kept status answers
  // without a further waitpid.
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  // A pid of zero or less means nothing was started, and -1 stands in for a status.
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }
  return *status_;
}

// The pipe carries the program's pid from the middle process back to the test.
DetachedProcess::DetachedProcess(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  // Everything the children use is made before the forks: after them, only
  // calls that are safe in the child of a threaded process.
  const std::string program = find_program(argv.at(0));
  auto env = environment_with(extra_env);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t middle = ::fork();
  if (middle < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (middle == 0) {
    ::setsid();
    const pid_t self = ::getpid();
    const pid_t program_pid = ::fork();
    if (program_pid == 0) {
      // Runs only once the middle process is gone, so that it is init's child from its first step.
      while (::getppid() == self) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
      }
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(program.c_str(), cargv.data(), cenv.data());
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &program_pid, sizeof program_pid);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  // The write end is already closed here, so if the middle process died without writing, the read
  // below sees end of file instead of blocking.
  int status = 0;
  ::waitpid(middle, &status, 0);
  pid_t got = -1;
  const bool read_ok = ::read(pid_pipe[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(pid_pipe[0]);
  // A failed inner fork writes -1 and a middle process that wrote nothing gives a short read; both
  // end here.
  if (!read_ok || got <= 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = got;
  // Taken right after the start; if the program has already ended, the time is empty, running()
  // stays false and stop() does nothing.
  start_time_ = start_time_of(pid_);
}

DetachedProcess::~DetachedProcess() { stop(); }

// Equal start times tell the same process apart from a later one that was given the same pid.
bool DetachedProcess::running() const { return pid_ > 0 && !start_time_.empty() && start_time_of(pid_) == start_time_; }

// The process is not the test's child and is never waited for; running() follows /proc until the
// entry goes or shows a zombie.
void DetachedProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // SIGKILL is sent without a further wait, so the process may still show for a moment afterwards.
  if (running()) ::kill(pid_, SIGKILL);
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool wait_for_tcp_port(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A new socket is made for each attempt, so a socket whose connect failed is never used again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Binding port 0 lets the kernel choose an unused port, read back with getsockname; the socket is
// closed at once, so another process may take the port before the caller binds it.
unsigned short free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velto::test
