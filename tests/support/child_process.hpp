#pragma once
// A program a test starts (a server, a display, a browser) and stops by its own pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

struct ChildOptions {
  std::vector<std::string> env{};  // extra "NAME=value" entries on top of the test's environment
  std::optional<std::filesystem::path> cwd{};
  std::optional<std::filesystem::path> output{};  // standard output and error go here (else /dev/null)
  // Pipes to the program's standard input and from its standard output (then
  // only standard error goes to `output`), for programs that talk in lines.
  bool pipe_stdio = false;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the given arguments. Throws when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the exit status as waitpid gives it.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits for the program to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // With pipe_stdio: writes `text` to the program's standard input (false
  // when the program no longer reads it), closes it, and reads one line of its
  // standard output without the line feed (nullopt on time-out or end of output).
  bool write_stdin(std::string_view text);
  void close_stdin();
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_buffer_;
};

// A program started outside the test's process tree, as one the user
// started elsewhere would be: its parent is the system's init before it
// runs. Output goes to /dev/null. Stopped by its pid, which is checked to
// be the same process still.
class DetachedProcess {
 public:
  // Starts argv[0] (looked up in PATH) with `env` ("NAME=value") on top of
  // the test's environment. Throws when it cannot be started.
  explicit DetachedProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~DetachedProcess();  // stop()
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // SIGTERM, up to `grace` to end, then SIGKILL.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  std::string start_time_;  // of /proc/<pid>/stat, which tells a reused pid apart
};

// Waits until `path` exists (a socket, a pid file), polling every 10 ms; false on time-out.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds timeout);
// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool wait_for_tcp_port(unsigned short port, std::chrono::milliseconds timeout);
// A TCP port on 127.0.0.1 that was free when asked.
unsigned short free_tcp_port();

}  // namespace velto::test
