// Child programs against real programs of the system: arguments reach them
// untouched, pipes carry their streams, ending and reaping work with time
// limits, nothing of ours leaks into them, and a detached start leaves no
// child behind.

#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// Reads until the end reports end of stream (0) or a read fails. In both cases the text gathered
// so far is returned, so a read error shows up as short output in the comparison rather than as an
// exception.
std::string read_all(PipeEnd& end) {
  std::string text;
  std::uint8_t chunk[4096];
  for (;;) {
    auto n = end.read(chunk);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Turns a failed spawn into an exception carrying the program and the error text, so a test stops
// at once instead of using an empty result.
ChildProcess spawn_ok(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {}) {
  auto child = ChildProcess::spawn(program, args, options);
  if (!child) throw std::runtime_error("spawn " + program.string() + ": " + child.error().message());
  return std::move(*child);
}

// How the program ended within `limit` (none while it runs); a failed wait fails the test.
std::optional<ExitStatus> waited(ChildProcess& child, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto status = child.wait_for(limit);
  EXPECT_TRUE(status) << status.error().message();
  // After a failed wait the EXPECT above has already marked the failure; nullopt is returned so
  // the caller can go on.
  return status ? *status : std::nullopt;
}

void write_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms perms) {
  std::ofstream(path) << text;
  // permissions replaces the whole mode by default, so owner_read alone leaves a file that no one
  // may execute.
  std::filesystem::permissions(path, perms);
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyStand) {
  ChildOptions options;
  options.output = Stdio::Pipe;
  // printf reuses its format for each remaining argument, so every argument comes back in its own
  // brackets. Blanks, '$', ';', '*' and quotes coming back unchanged show that no shell split or
  // expanded them.
  auto child = spawn_ok("/usr/bin/printf", {"[%s]\n", "a b", "$HOME;rm -rf x", "*", "'\""}, options);
  auto out = child.take_stdout();
  EXPECT_EQ(read_all(out), "[a b]\n[$HOME;rm -rf x]\n[*]\n['\"]\n");
  EXPECT_EQ(waited(child), (ExitStatus{0, std::nullopt}));
}

TEST(ChildProcess, PipesCarryAllThreeStreams) {
  ChildOptions options;
  options.input = Stdio::Pipe;
  options.output = Stdio::Pipe;
  options.error = Stdio::Pipe;
  // cat copies stdin to stdout until end of input; only then does the shell write to stderr and
  // exit with 3.
  auto child = spawn_ok("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, options);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  EXPECT_FALSE(child.take_stdout().is_open()) << "a stream is taken once";
  const std::string text = "hello\nworld";
  ASSERT_TRUE(in.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  // Closing our end is what lets cat see end of input. Without it read_all(out) would block for
  // good, and the script would never reach its stderr line.
  in.close();
  // stdout is drained fully before stderr is read. This works because the five bytes the script
  // writes to stderr fit in the pipe without the child blocking.
  EXPECT_EQ(read_all(out), text);
  EXPECT_EQ(read_all(err), "oops\n");
  const auto status = waited(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
  // A second wait with no time allowed returns the same status at once.
  EXPECT_EQ(waited(child, 0ms), status) << "the status is kept";
}

TEST(ChildProcess, StreamsNotPipedGiveNoEnd) {
  auto child = spawn_ok("/bin/true", {});
  EXPECT_FALSE(child.take_stdin().is_open());
  EXPECT_FALSE(child.take_stdout().is_open());
  EXPECT_FALSE(child.take_stderr().is_open());
  EXPECT_TRUE(waited(child)->success());
}

TEST(ChildProcess, WaitHonoursItsLimitAndTerminateEndsTheProgram) {
  // sleep 30 outlasts every limited wait here, so both must come back empty: 0 ms checks without
  // waiting, and 20 ms returns once the limit passes.
  auto child = spawn_ok("/bin/sleep", {"30"});
  EXPECT_EQ(waited(child, 0ms), std::nullopt);
  EXPECT_EQ(waited(child, 20ms), std::nullopt);
  ASSERT_TRUE(child.terminate());
  // terminate ends the program with SIGKILL, so the status holds a signal and no exit code.
  EXPECT_EQ(waited(child), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(child.terminate()) << "ending a program that has ended is no error";
  // Reaped: no zombie is left under its id.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(child.id()), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The pid is copied out while the object lives. At the closing brace the destructor must end and
// reap the program, so afterwards both waitpid and /proc find nothing.
TEST(ChildProcess, DroppingARunningChildEndsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = spawn_ok("/bin/sleep", {"30"});
    pid = static_cast<pid_t>(child.id());
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // /proc/<pid> goes away only once the process is reaped; a zombie would still have its entry.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, StartFailuresAreErrorValues) {
  test::TempDir dir;
  write_file(dir / "plain", "#!/bin/sh\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Row {
    std::filesystem::path program;
    std::errc error;
  };
  // Each row names a start that cannot happen: a missing file, a file lacking the execute bit, and
  // a relative path, which is refused as invalid_argument.
  for (const Row& row :
       {Row{dir / "missing", std::errc::no_such_file_or_directory}, Row{dir / "plain", std::errc::permission_denied},
        Row{"bin/true", std::errc::invalid_argument}}) {
    auto child = ChildProcess::spawn(row.program, {});
    ASSERT_FALSE(child) << row.program;
    EXPECT_EQ(child.error(), row.error) << row.program;
  }
}

TEST(ChildProcess, WritingToAProgramThatStoppedReadingIsABrokenPipe) {
  ChildOptions options;
  options.input = Stdio::Pipe;
  // true exits without reading, so after the wait nothing in the child reads its stdin and the
  // write below finds no reader.
  auto child = spawn_ok("/bin/true", {}, options);
  auto in = child.take_stdin();
  ASSERT_TRUE(waited(child));
  const std::uint8_t byte = 1;
  auto written = in.write_all({&byte, 1});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

TEST(ChildProcess, ChildGetsDefaultSignalsAndNoStrayHandles) {
  // Our own process ignores SIGPIPE from here on, so the mask check below tells whether that
  // setting was carried into the child.
  ignore_broken_pipe_signal();
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  // A descriptor numbered 3 or more is needed, since 0 to 2 are the child's standard streams and
  // would be in its list anyway.
  ASSERT_GE(stray, 3);
  ChildOptions options;
  options.output = Stdio::Pipe;
  // $$ is the shell's own pid, so both commands describe the spawned shell rather than grep or ls.
  // The first output line is its SigIgn mask; the rest are its open descriptor numbers.
  auto child = spawn_ok("/bin/sh", {"-c", "grep SigIgn /proc/$$/status; ls /proc/$$/fd"}, options);
  auto out = child.take_stdout();
  // The stray descriptor stays open in our process until the output has been read, so it was open
  // throughout the spawn and any leak would appear in the list.
  std::istringstream lines(read_all(out));
  ::close(stray);
  std::string ignored_line;
  std::getline(lines, ignored_line);
  // Skipping the characters of the label, the colon and blanks leaves the hex mask, which is
  // parsed in base 16.
  const auto mask = std::stoull(ignored_line.substr(ignored_line.find_first_not_of("SigIgn:\t ")), nullptr, 16);
  // Signal n is bit n-1 of the mask, so the SIGPIPE bit must be clear for the child to have the
  // default action.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored_line;
  std::set<int> fds;
  for (std::string fd; lines >> fd;) fds.insert(std::stoi(fd));
  EXPECT_FALSE(fds.contains(stray));
  // fd 1 is the pipe we read, so finding it shows the list came from the right process.
  EXPECT_TRUE(fds.contains(1));
  EXPECT_TRUE(waited(child)->success());
}

TEST(ChildProcess, RunsInTheWorkingFolderAskedFor) {
  test::TempDir dir;
  ChildOptions options;
  options.output = Stdio::Pipe;
  options.working_dir = dir.path();
  auto child = spawn_ok("/bin/pwd", {}, options);
  auto out = child.take_stdout();
  // canonical resolves any symlink in the temp path, since the path pwd prints may be the resolved
  // one.
  EXPECT_EQ(read_all(out), std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(waited(child)->success());
}

TEST(SpawnDetached, ProgramRunsOnItsOwnAndIsNoChildOfOurs) {
  test::TempDir dir;
  const auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program tells its id and session through the fifo; opening it for
  // reading waits for the program, so no polling is needed.
  auto id = spawn_detached("/bin/sh", {"-c", "set -- $(cat /proc/$$/stat); echo $$ $6 $(pwd) > report"}, dir.path());
  // In the script above, splitting /proc/$$/stat into positional parameters makes $6 its session
  // field. The relative 'report' names the fifo only because the working folder is dir.
  ASSERT_TRUE(id) << id.error().message();
  std::ifstream in(fifo);
  std::uint32_t pid = 0, sid = 0;
  std::string cwd;
  in >> pid >> sid >> cwd;
  EXPECT_EQ(pid, *id);
  EXPECT_EQ(sid, *id) << "leads a session of its own";
  EXPECT_EQ(cwd, std::filesystem::canonical(dir.path()).string());
  // ECHILD for this id shows the program was never left as a child of ours to reap.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*id), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, ArgumentsArriveAsTheyStand) {
  // The link opener hands a web address to the opener this way: no shell
  // may see it, so blanks, quotes, ';' and "$(...)" stay one argument each.
  test::TempDir dir;
  const auto fifo = dir / "args";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The empty string checks that an empty argument is kept rather than dropped.
  const std::vector<std::string> args = {"https://x.test/?a=1&b=2;touch never", "", "\"q\" $(touch never) 'x'"};
  // The fixed script prints its positional arguments: only a start that
  // interprets them could split them or run what they hold.
  std::vector<std::string> argv = {"-c", "printf '%s|' \"$@\" > args", "sh"};
  // With sh -c, the word after the script becomes $0. The test's arguments therefore start at $1,
  // and "$@" yields each of them exactly once, the empty one included.
  argv.insert(argv.end(), args.begin(), args.end());
  auto id = spawn_detached("/bin/sh", argv, dir.path());
  ASSERT_TRUE(id) << id.error().message();
  std::ifstream in(fifo);
  // Reads to end of stream, which comes when the script's redirection closes the fifo.
  const std::string received((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(received, args[0] + "|" + args[1] + "|" + args[2] + "|");
  // touch would have made 'never' in dir, the script's working folder, had any '$(...)' or ';'
  // been run.
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

TEST(SpawnDetached, StartFailuresAreErrorValues) {
  test::TempDir dir;
  EXPECT_EQ(spawn_detached(dir / "missing", {}).error(), std::errc::no_such_file_or_directory);
  // A missing working folder is reported with the same error as a missing program.
  EXPECT_EQ(spawn_detached("/bin/true", {}, dir / "no-such-folder").error(), std::errc::no_such_file_or_directory);
  // A bare name is not looked up in the search path; it is refused as invalid_argument.
  EXPECT_EQ(spawn_detached("true", {}).error(), std::errc::invalid_argument);
}

TEST(FindInSearchPath, TakesTheFirstExecutableFileOfAnAbsoluteFolder) {
  test::TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  const auto exec = std::filesystem::perms::owner_all;
  write_file(a / "plain", "", std::filesystem::perms::owner_read);
  std::filesystem::create_directories(a / "folder");
  write_file(b / "plain", "", exec);
  write_file(b / "folder", "", exec);
  write_file(a / "tool", "", exec);
  write_file(b / "tool", "", exec);
  // The folders are tried in order, a then b.
  const std::string search = a.string() + ":" + b.string();
  struct Row {
    std::string name;
    std::optional<std::filesystem::path> found;
  };
  // tool exists in both folders, so a wins. a/plain lacks the execute bit and a/folder is a
  // directory, so both fall through to b. A name holding '/' and an empty name give nothing.
  for (const Row& row : {Row{"tool", a / "tool"}, Row{"plain", b / "plain"}, Row{"folder", b / "folder"},
                         Row{"missing", std::nullopt}, Row{"a/tool", std::nullopt}, Row{"", std::nullopt}}) {
    EXPECT_EQ(find_in_search_path(row.name, search), row.found) << row.name;
  }
}

TEST(FindInSearchPath, NeverLooksInTheCurrentFolder) {
  test::TempDir dir;
  write_file(dir / "tool", "", std::filesystem::perms::owner_all);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Empty entries, '.' and other relative entries would mean the current folder, which holds an
  // executable 'tool'. Each search must still come back empty.
  for (std::string_view search : {"", ":", ".", "./", ".:/nonexistent", "/nonexistent::"}) {
    EXPECT_EQ(find_in_search_path("tool", search), std::nullopt) << search;
  }
  // Restores the process-wide working folder. EXPECT does not stop the test, so this line is
  // reached even after a failure.
  std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace velto::platform
