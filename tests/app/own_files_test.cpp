// The program's own small files (live.txt, prefs.txt, the staged version)
// when something else stands at their paths: each reader refuses it at once
// with a warning and goes on as without the file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/live_file.hpp"
#include "app/ui/prefs.hpp"
#include "app/update/staging.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixture.hpp"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reader {
  const char* name;
  std::uintmax_t limit;
  // What the file would say if it were read: the reader must not show it.
  std::string content;
  // Reads the file at `path` as the program does; true when the outcome is
  // that of a missing file.
  std::function<bool(const fs::path& dir, const fs::path& path)> reads_as_missing;
  std::function<fs::path(const fs::path& dir)> path;
};

const ui::Preferences kDefaults{"1080p", "30", 1, "GPU", true};

std::vector<Reader> readers() {
  return {
      {"live.txt", kLiveFileLimit, "ABC123\n\n1\n",
       [](const fs::path&, const fs::path& path) {
         const auto room = read_live_file(LiveFileStore{path, nullptr});
         return room.room.as_str() != "ABC123" && !room.consent;
       },
       [](const fs::path& dir) { return dir / "live.txt"; }},
      {"prefs.txt", ui::kPrefsFileLimit, "1440p\n60\nalto\nCPU\n0\n",
       [](const fs::path&, const fs::path& path) { return ui::read_preferences(path, kDefaults) == kDefaults; },
       [](const fs::path& dir) { return dir / "prefs.txt"; }},
      {"version", update::kVersionFileCap, "9.9.9",
       [](const fs::path& dir, const fs::path&) {
         return !update::read_staged_version(
             update::UpdateSystem{platform::system_files(), std::make_shared<platform::fake::FakeProcess>(), dir});
       },
       [](const fs::path& dir) { return dir / "Velto" / "update" / "version"; }},
  };
}

struct Stand {
  const char* name;
  std::function<void(const fs::path& path, const Reader& reader)> make;
  const char* why;  // the refusal's text in the warning
};

class OwnFiles : public ::testing::TestWithParam<Stand> {};

TEST_P(OwnFiles, AreRefusedAtOnceWithAWarning) {
  for (const Reader& reader : readers()) {
    SCOPED_TRACE(reader.name);
    test::TempDir tmp;
    const fs::path path = reader.path(tmp.path());
    fs::create_directories(path.parent_path());
    GetParam().make(path, reader);
    test::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(reader.reads_as_missing(tmp.path(), path));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(log.count(path.string() + " not read: " + GetParam().why), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stands, OwnFiles,
    ::testing::Values(
        Stand{"Fifo", [](const fs::path& path, const Reader&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
              "not a regular file"},
        Stand{"LinkToDevZero", [](const fs::path& path, const Reader&) { fs::create_symlink("/dev/zero", path); },
              "not a regular file"},
        Stand{"Directory", [](const fs::path& path, const Reader&) { fs::create_directory(path); },
              "not a regular file"},
        Stand{"TooLarge",
              [](const fs::path& path, const Reader& reader) {
                // What the reader would take, made one byte too long with blanks.
                test::write_file(path, reader.content + std::string(reader.limit + 1 - reader.content.size(), ' '));
              },
              "File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnFiles, AtTheLimitTheyAreRead) {
  for (const Reader& reader : readers()) {
    SCOPED_TRACE(reader.name);
    test::TempDir tmp;
    const fs::path path = reader.path(tmp.path());
    test::write_file(path, reader.content + std::string(reader.limit - reader.content.size(), ' '));
    EXPECT_FALSE(reader.reads_as_missing(tmp.path(), path));
  }
}

}  // namespace
}  // namespace velto::app
