// Process snapshots of the Linux back end: a /proc tree made by the test
// for the odd cases, and the real /proc for a program with a long name and
// while processes come and go.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/linux/audio.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX asks the program to declare `environ` itself. It is passed to `posix_spawn` so that
// children inherit the test's environment.
extern char** environ;

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// One snapshot entry, with the name copied only up to its first zero.
struct Row {
  std::uint32_t pid;
  std::uint32_t parent;
  std::u16string name;
};

// Walks the snapshot from `first` through `next` until a call fails. That failure must be the
// end-of-list code, which also applies when `first` itself fails. Rows keep the snapshot's order,
// which the first test expects in ascending numeric pid order: "100" comes after "20".
std::vector<Row> walk(ProcessSnapshots& snapshots) {
  auto snapshot = snapshots.create_toolhelp32_snapshot(th32cs_snapprocess);
  EXPECT_TRUE(snapshot);
  std::vector<Row> rows;
  if (!snapshot) return rows;
  ProcessEntry32W entry;
  auto got = (*snapshot)->first(entry);
  for (; got; got = (*snapshot)->next(entry)) {
    const auto end = std::find(entry.exe_file.begin(), entry.exe_file.end(), u'\0');
    rows.push_back(Row{entry.process_id, entry.parent_process_id, std::u16string(entry.exe_file.begin(), end)});
  }
  EXPECT_EQ(got.error().code, 0x80070012u) << "ERROR_NO_MORE_FILES ends the walk";
  return rows;
}

// Builds a fake `/proc/<pid>` directory. An empty `stat` argument writes no stat file, and the exe
// symlink may point at a path that does not exist.
void add_process(const fs::path& root, const std::string& pid, const std::string& stat,
                 const std::optional<std::string>& exe, const std::string& comm) {
  const auto dir = root / pid;
  fs::create_directories(dir);
  if (!stat.empty()) std::ofstream(dir / "stat") << stat;
  if (exe) fs::create_symlink(*exe, dir / "exe");
  std::ofstream(dir / "comm") << comm << "\n";
}

TEST(ProcSnapshot, NamesComeFromTheExecutableAndParentsFromStat) {
  test::TempDir proc;
  const auto& root = proc.path();
  // The comm and the stat name are cut at 15 characters, while the expected name is the full
  // executable name.
  add_process(root, "100", "100 (long-program-na) S 20 100 ...", "/opt/bin/long-program-name-beyond-15",
              "long-program-na");
  // The command name contains blanks and a `)`, so the parent must be read after the last `)`. The
  // exe link ends in " (deleted)".
  add_process(root, "20", "20 (a b) c) S 1 20 20 0", "/opt/Some App/Discord.exe (deleted)", "Discord.exe");
  add_process(root, "1", "1 (init) S 0 1 1 0", "/sbin/init", "init");
  add_process(root, "9", "9 (kworker/0:1) I 2 0 0", std::nullopt, "kworker/0:1");
  // The byte `0xFF` is not valid UTF-8 and is expected to become U+FFFD, while é is kept.
  add_process(root, "31", "31 (x) S 1 31", "/usr/bin/caf\xc3\xa9\xff", "x");
  add_process(root, "40", "", "/usr/bin/gone", "gone");  // ended while the list was made: no stat
  // The 300-character name is longer than `max_path`.
  add_process(root, "300", "300 (y) S 1 300", "/usr/bin/" + std::string(300, 'n'), "y");
  // Directories with names that are not numbers are not processes and are skipped.
  fs::create_directories(root / "self");
  fs::create_directories(root / "net");

  auto snapshots = linux_backend::make_proc_snapshots(root);
  const auto rows = walk(*snapshots);
  // Seven numeric directories exist, and only pid 40, which has no stat, is left out.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].pid, 1u);
  EXPECT_EQ(rows[0].name, u"init");
  EXPECT_EQ(rows[1].pid, 9u);
  EXPECT_EQ(rows[1].parent, 2u);
  EXPECT_EQ(rows[1].name, u"kworker/0:1") << "no executable to read: the kernel's name";
  EXPECT_EQ(rows[2].pid, 20u);
  EXPECT_EQ(rows[2].parent, 1u) << "a name with blanks and parentheses";
  EXPECT_EQ(rows[2].name, u"Discord.exe") << "a replaced executable keeps its name";
  EXPECT_EQ(rows[3].name, u"caf\u00e9\ufffd");
  EXPECT_EQ(rows[4].pid, 100u);
  EXPECT_EQ(rows[4].parent, 20u);
  EXPECT_EQ(rows[4].name, u"long-program-name-beyond-15");
  EXPECT_EQ(rows[5].pid, 300u);
  EXPECT_EQ(rows[5].name, std::u16string(max_path - 1, u'n')) << "cut to leave room for the zero";

  // One process read alone says what the snapshot says of it.
  ASSERT_TRUE(snapshots->reads_one_process());
  // `parent_process_id` reads a single pid and must agree with the full walk.
  for (const auto& row : rows) EXPECT_EQ(snapshots->parent_process_id(row.pid), row.parent) << row.pid;
  EXPECT_EQ(snapshots->parent_process_id(40), std::nullopt) << "ended: no stat";
  EXPECT_EQ(snapshots->parent_process_id(12345), std::nullopt) << "no such process";
}

TEST(ProcSnapshot, EntriesWhoseStatCannotBeReadAreLeftOut) {
  test::TempDir proc;
  const auto& root = proc.path();
  add_process(root, "1", "1 (init) S 0 1 1 0", "/sbin/init", "init");
  // Each of these stat paths would make a naive reader block, fail, loop or misparse. The cases
  // are a FIFO, a directory, an endless device, a dangling link, a file that opens but cannot be
  // read, no parentheses, too few fields, a negative parent, a parent beyond 32 bits, and over
  // 70,000 bytes.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> bad = {
      {"2", [](const fs::path& stat) { ASSERT_EQ(::mkfifo(stat.c_str(), 0600), 0); }},  // would block a plain read
      {"3", [](const fs::path& stat) { fs::create_directory(stat); }},
      {"4", [](const fs::path& stat) { fs::create_symlink("/dev/zero", stat); }},  // would never end
      {"5", [](const fs::path& stat) { fs::create_symlink("gone", stat); }},
      // Opens, then fails to read (EIO at address 0), as the stat of a
      // process that is reaped between the open and the read (ESRCH) does.
      {"11", [](const fs::path& stat) { fs::create_symlink("/proc/self/mem", stat); }},
      {"6", [](const fs::path& stat) { std::ofstream(stat) << "no parentheses 1 2 3"; }},
      {"7", [](const fs::path& stat) { std::ofstream(stat) << "7 (x) S"; }},
      {"8", [](const fs::path& stat) { std::ofstream(stat) << "8 (x) S -5 8"; }},
      {"9", [](const fs::path& stat) { std::ofstream(stat) << "9 (x) S 99999999999 9"; }},
      {"10", [](const fs::path& stat) { std::ofstream(stat) << "10 (x) S 1" << std::string(70000, ' '); }},
  };
  for (const auto& [pid, make] : bad) {
    // The empty stat argument leaves the path free for `make` to create.
    add_process(root, pid, "", "/usr/bin/x", "x");
    make(root / pid / "stat");
  }
  const auto snapshots = linux_backend::make_proc_snapshots(root);
  const auto rows = walk(*snapshots);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 1u);
  for (const auto& [pid, make] : bad) {
    // Single-process reads refuse the same stat files that the walk left out.
    EXPECT_EQ(snapshots->parent_process_id(static_cast<std::uint32_t>(std::stoul(pid))), std::nullopt) << pid;
  }
}

// Processes that start and end while the list is made: each one is in it
// or left out, and no snapshot fails.
TEST(ProcSnapshot, TheRealListSurvivesProcessesEndingWhileItIsRead) {
  // Shows that the churn threads really created processes during the walks.
  std::atomic<int> spawned{0};
  // The `std::jthread` supplies the stop token, and the loop ends once a stop is requested.
  auto churn = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pid_t pid = 0;
      char arg0[] = "true";
      char* argv[] = {arg0, nullptr};
      // If a spawn fails, the loop simply tries again.
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) continue;
      ::waitpid(pid, nullptr, 0);  // reaped at once: its /proc entry vanishes, maybe mid-read
      spawned.fetch_add(1);
    }
  };
  std::vector<std::jthread> churners;
  for (int i = 0; i < 4; ++i) churners.emplace_back(churn);
  // With no root given, the real `/proc` is read.
  auto snapshots = linux_backend::make_proc_snapshots();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int taken = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto rows = walk(*snapshots);
    // The test process itself must be in every walk, however many entries vanish mid-read.
    ASSERT_NE(std::ranges::find(rows, self, &Row::pid), rows.end());
    ++taken;
  }
  // Destroying the `jthread`s requests a stop and joins them before the counters are read.
  churners.clear();
  EXPECT_GT(taken, 0);
  EXPECT_GT(spawned.load(), 0);
}

TEST(ProcSnapshot, RefusesAWrongEntrySizeAndAMissingTree) {
  test::TempDir proc;
  add_process(proc.path(), "1", "1 (init) S 0", "/sbin/init", "init");
  auto snapshot = linux_backend::make_proc_snapshots(proc.path())->create_toolhelp32_snapshot(th32cs_snapprocess);
  ASSERT_TRUE(snapshot);
  ProcessEntry32W entry;
  // `first` refuses an entry whose `size` field is not that of `ProcessEntry32W`.
  entry.size = 556;  // PROCESSENTRY32 of the ANSI calls
  EXPECT_EQ((*snapshot)->first(entry).error().code, 0x80070018u);
  // Creating a snapshot fails when the tree is missing or when the flags are 0.
  EXPECT_FALSE(linux_backend::make_proc_snapshots(proc / "none")->create_toolhelp32_snapshot(th32cs_snapprocess));
  EXPECT_FALSE(linux_backend::make_proc_snapshots(proc.path())->create_toolhelp32_snapshot(0));
}

TEST(ProcSnapshot, TheRealListHoldsAChildUnderItsFullName) {
  test::TempDir dir;
  // The name is longer than 15 characters, so the kernel's own name would be cut and the full name
  // must come from the executable.
  const auto program = dir / "a-program-named-well-beyond-fifteen";
  fs::copy_file("/bin/sleep", program);
  // The argument "30" keeps the child alive while the walk runs.
  auto child = ChildProcess::spawn(program, {"30"});
  ASSERT_TRUE(child);
  auto snapshots = linux_backend::make_proc_snapshots();
  // `current_process_id` is the pid of the process running the test.
  EXPECT_EQ(snapshots->current_process_id(), static_cast<std::uint32_t>(::getpid()));
  const auto rows = walk(*snapshots);
  const auto it = std::ranges::find(rows, child->id(), &Row::pid);
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->name, u"a-program-named-well-beyond-fifteen");
  EXPECT_EQ(it->parent, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace velto::platform
