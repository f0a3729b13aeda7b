#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/thread.hpp"

extern char** environ;

namespace velto::platform {

namespace {

std::error_code errno_code(int error) { return {error, std::system_category()}; }
std::error_code last_error() { return errno_code(errno); }

// How long a drop waits for a terminated child before a background thread
// takes over the reaping.
constexpr std::chrono::milliseconds drop_reap_wait{200};

// The arguments as execve wants them; the strings must outlive the vector.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A pipe whose descriptors lie above the standard ones, so that placing one
// end on 0, 1 or 2 in the child never overwrites another end.
std::expected<Pipe, std::error_code> create_child_pipe() {
  auto pipe = create_pipe();
  if (!pipe) return pipe;
  for (PipeEnd* end : {&pipe->read, &pipe->write}) {
    if (end->native_handle() > 2) continue;
    const int moved = ::fcntl(end->native_handle(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    *end = PipeEnd(moved);
  }
  return pipe;
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
  return ExitStatus{std::nullopt, info.si_status};
}

// Blocks until the process behind `pidfd` has ended and reaps it.
std::expected<ExitStatus, std::error_code> reap(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) {
      return status_from(info);
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// The owner of a planned spawn's attributes and file actions.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Writes a tagged record into the report pipe of a detached start. Only
// async-signal-safe calls: it runs between fork and exec.
void report(int fd, char tag, std::int32_t value) {
  char record[5];
  record[0] = tag;
  std::memcpy(record + 1, &value, sizeof value);
  [[maybe_unused]] const ssize_t n = ::write(fd, record, sizeof record);
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args,
                                                                 const ChildOptions& options) {
  if (!program.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  ignore_broken_pipe_signal();

  SpawnPlan plan;
  ChildProcess child;
  // The child's ends of its pipes; closed here once the child holds them.
  std::array<PipeEnd, 3> child_ends;
  const std::array<Stdio, 3> modes{options.input, options.output, options.error};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        auto pipe = create_child_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        PipeEnd& ours = target == 0 ? child.stdin_ : target == 1 ? child.stdout_ : child.stderr_;
        ours = std::move(target == 0 ? pipe->write : pipe->read);
        child_ends[target] = std::move(target == 0 ? pipe->read : pipe->write);
        posix_spawn_file_actions_adddup2(&plan.actions, child_ends[target].native_handle(), target);
        break;
      }
    }
  }
  // Nothing of ours beyond the standard streams reaches the child, whatever
  // a library opened without O_CLOEXEC: a stray copy of a pipe's write end
  // would keep its reader from ever seeing the end of the stream.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&plan.actions, dir.c_str());

  // This program ignores SIGPIPE and its threads may block signals; the
  // child starts with neither.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&plan.attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&plan.attr, &empty);
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string path = program.string();
  auto argv = make_argv(path, args);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  child.pid_ = pid;
  // The child is ours until reaped, so its id cannot be reused before this.
  child.pidfd_ = ::pidfd_open(pid, 0);
  if (child.pidfd_ < 0) {
    const auto error = last_error();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return std::unexpected(error);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (pidfd_ < 0) return;
  if (!status_) {
    (void)terminate();
    auto done = wait_for(drop_reap_wait);
    if (!done || !*done) {
      // Still not gone (a process stuck in the kernel): reap it in the
      // background rather than block the owner or leave a zombie.
      if (auto reaper = base::spawn_thread("velto-reap", [pidfd = pidfd_] {
            (void)reap(pidfd);
            ::close(pidfd);
          })) {
        reaper->detach();
        pidfd_ = -1;
      }
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

std::expected<void, std::error_code> ChildProcess::terminate() {
  if (pidfd_ < 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  if (status_) return {};
  if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return std::unexpected(last_error());
  return {};
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pidfd_ < 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  const auto deadline = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    pollfd pfd{pidfd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (ready > 0) break;
    if (timeout == 0 || std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
  }
  auto status = reap(pidfd_);
  if (!status) return std::unexpected(status.error());
  status_ = *status;
  return status_;
}

std::expected<std::uint32_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const std::optional<std::filesystem::path>& working_dir) {
  if (!program.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Everything the children need is made before the forks: between fork and
  // exec only async-signal-safe calls are allowed.
  const std::string path = program.string();
  auto argv = make_argv(path, args);
  const std::string dir = working_dir ? working_dir->string() : std::string();
  const char* cdir = working_dir ? dir.c_str() : nullptr;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  PipeEnd report_read(fds[0]);
  PipeEnd report_write(fds[1]);

  const pid_t middle = ::_Fork();
  if (middle < 0) return std::unexpected(last_error());
  if (middle == 0) {
    // The middle process starts the program and ends at once, so the
    // program is handed to the system's reaper.
    const int out = report_write.native_handle();
    const pid_t grandchild = ::_Fork();
    if (grandchild < 0) {
      report(out, 'E', errno);
      ::_exit(1);
    }
    if (grandchild == 0) {
      ::setsid();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
      // The report pipe stays open until the exec succeeds (O_CLOEXEC).
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      if (cdir != nullptr && ::chdir(cdir) != 0) {
        report(out, 'E', errno);
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), environ);
      report(out, 'E', errno);
      ::_exit(127);
    }
    report(out, 'P', grandchild);
    ::_exit(0);
  }
  report_write.close();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Records of five bytes until every writer is gone: the program's id from
  // the middle process, an error number from whichever failed.
  std::array<std::uint8_t, 20> records{};
  auto got = report_read.read_full(records);
  if (!got) return std::unexpected(got.error());
  std::optional<std::uint32_t> id;
  for (std::size_t at = 0; at + 5 <= *got; at += 5) {
    std::int32_t value = 0;
    std::memcpy(&value, records.data() + at + 1, sizeof value);
    if (records[at] == 'E') return std::unexpected(errno_code(value));
    if (records[at] == 'P') id = static_cast<std::uint32_t>(value);
  }
  if (!id) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  return *id;
}

std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_in_search_path(name, path);
}

}  // namespace velto::platform
