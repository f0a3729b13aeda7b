#include "platform/detached_start.hpp"

#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DetachedStart, StartsByAbsolutePathWithArgumentsAsTheyStand) {
  test::TempDir tmp;
  const auto script = tmp / "prog";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs("#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\n", f);
    std::fclose(f);
  }
  fs::permissions(script, fs::perms::owner_all);
  // No shell sees the argument: blanks, quotes and ';' arrive as one argument.
  ASSERT_TRUE(start_detached(script, {"a b; touch /tmp/never", "", "\"q\""}));
  ASSERT_TRUE(test::wait_for_path(tmp / "prog.args", 10s));
  // The program ran detached; we left no child of ours to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists("/tmp/never"));

  EXPECT_EQ(start_detached("prog", {}).error(), std::errc::invalid_argument);
  EXPECT_EQ(start_detached(tmp / "missing", {}).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velto::platform
