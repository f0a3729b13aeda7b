#pragma once
// Child programs: started from a file by its absolute path with an argument
// vector (never through a shell, so no argument is ever interpreted), with
// pipes to their standard streams when asked; ended, waited for with a time
// limit and reaped. A detached start hands a program over to the system.
//
// Contract:
// - A ChildProcess is used by one thread at a time.
// - The child inherits the environment and, unless told otherwise, the
//   working folder; it inherits no other handle of the program.
// - Dropping a ChildProcess whose program still runs terminates the program
//   and reaps it; the drop waits for that at most a moment and leaves the
//   rest to a background reaper, so it never blocks for long.
// - Starting a child makes a write into a closed pipe an error value for the
//   whole program (ignore_broken_pipe_signal); the child itself starts with
//   the default signal handling.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/pipe.hpp"

namespace velto::platform {

// Where a standard stream of the child goes.
enum class Stdio : std::uint8_t {
  Inherit,  // the program's own
  Null,     // nothing: reads see the end, writes vanish
  Pipe,     // a new pipe whose other end the ChildProcess holds
};

struct ChildOptions {
  Stdio input = Stdio::Null;
  Stdio output = Stdio::Inherit;
  Stdio error = Stdio::Inherit;
  std::optional<std::filesystem::path> working_dir{};  // none: the program's own
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
 public:
  // Starts `program` (an absolute path; a relative one fails with
  // std::errc::invalid_argument) with `args` as its arguments. Fails with
  // the system's error when the program cannot be started (a missing file,
  // a file that is not executable).
  static std::expected<ChildProcess, std::error_code> spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The process id.
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

  // The program's end of a piped stream, once; an empty end for streams that
  // were not piped and after the first take.
  PipeEnd take_stdin() { return std::move(stdin_); }
  PipeEnd take_stdout() { return std::move(stdout_); }
  PipeEnd take_stderr() { return std::move(stderr_); }

  // Ends the program at once, without giving it a chance to react
  // (TerminateProcess; SIGKILL here, so the exit code the caller would ask
  // for cannot be set). A program that already ended is no error.
  std::expected<void, std::error_code> terminate();

  // Waits at most `limit` for the program to end and reaps it: how it ended,
  // or none when it still runs. After the first status every call gives it
  // again at once.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_for(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  void abandon();

  int pid_ = -1;
  int pidfd_ = -1;  // refers to this very process even after its id is reused
  std::optional<ExitStatus> status_;
  PipeEnd stdin_;
  PipeEnd stdout_;
  PipeEnd stderr_;
};

// Starts `program` (an absolute path) on its own: not a child of this
// program, in a session of its own, standard streams on nothing, so it
// outlives this program and nobody needs to reap it. Gives its process id;
// fails with the system's error when the program cannot be started.
std::expected<std::uint32_t, std::error_code> spawn_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_dir = std::nullopt);

// `name` looked up along the folders of a search path (the value of PATH):
// the first folder that holds an executable regular file of that name, in
// order. Only absolute folders count: an empty or relative entry would mean
// the current folder, which is never searched. A name with a folder
// separator is not looked up.
std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search_path);
// The same along the program's PATH (none when PATH is not set).
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace velto::platform
