/*
 * Tests the update staging steps and the startup sequence that applies them, against fake file and
 * process layers inside a temporary folder. Version text parses into three numbers, which decide
 * whether a staged update is newer than the running 0.6.5. The stage sits under the local data
 * folder at Velto/update, and its payload listing does not enter links. Startup sweeps leftover
 * copies of installed files and retries locked deletions with 150 ms pauses on a manual clock. It
 * removes runtime DLLs only in certain folder states and touches nothing in a packaged install.
 */
#include "app/update/staging.hpp"

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "base/clock.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/faulty_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixture.hpp"

namespace velto::app::update {
namespace {

namespace fs = std::filesystem;

TEST(ParseVersion, CutsAtNonDigits) {
  struct Row {
    std::string_view text;
    Version version;
  };
  // Any non-digit ends a field, and missing or empty fields read 0: r1.2.3 splits into an empty
  // field, 1 and 2, so it reads 0.1.2, and 1..3 reads 1.0.3. A field that overflows 32 bits, as
  // 4294967296 does by one, reads 0, while 4294967295 is kept.
  const Row rows[] = {
      {"0.6.5", {0, 6, 5}},
      {"1.2", {1, 2, 0}},
      {"1.2.3-rc.1", {1, 2, 3}},
      {"r1.2.3", {0, 1, 2}},
      {"", {0, 0, 0}},
      {"4294967296.1.1", {0, 1, 1}},
      {"4294967295.0.10", {4294967295u, 0, 10}},
      {"1..3", {1, 0, 3}},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_version(row.text), row.version) << row.text;
  // Fields compare as numbers, so 10 beats 5; r0.7.0 reads 0.0.7 and is therefore older.
  EXPECT_GT(parse_version("0.6.10"), parse_version("0.6.5"));
  EXPECT_LT(parse_version("r0.7.0"), parse_version("0.6.5"));
}

TEST(PathWithSuffix, AppendsToTheWholeName) {
  // The suffix is added after the full name and does not replace .exe.
  EXPECT_EQ(path_with_suffix("/p/velto.exe", ".old"), fs::path("/p/velto.exe.old"));
  EXPECT_EQ(path_with_suffix("/p/velto.exe", ".old.bak"), fs::path("/p/velto.exe.old.bak"));
}

class Staging : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // FaultyFiles lets a test make a named operation on a path fail a set number of times, and it
  // counts the calls.
  std::shared_ptr<platform::fake::FaultyFiles> files = std::make_shared<platform::fake::FaultyFiles>();
  // FakeProcess supplies the exe path, working folder and package answer that the code under test
  // asks for.
  std::shared_ptr<platform::fake::FakeProcess> process = std::make_shared<platform::fake::FakeProcess>();
  // The third argument is the local data folder; the stage then sits at local/Velto/update below
  // it.
  UpdateSystem sys{files, process, tmp.path() / "local"};
  fs::path program = tmp.path() / "prog";
  fs::path stage = tmp.path() / "local" / "Velto" / "update";

  void SetUp() override {
    process->exe = program / "velto.exe";
    process->cwd = tmp.path();
    test::write_file(program / "velto.exe", "running");
  }
  // Writes the version file and, unless told not to, a payload velto.exe; a stage needs both to
  // count as newer.
  void stage_version(std::string_view version, bool with_exe = true) {
    test::write_file(stage / "version", version);
    if (with_exe) test::write_file(stage / "payload" / "velto.exe", "new");
  }
};

TEST_F(Staging, NewerOnlyWithVersionExeAndNoPackage) {
  EXPECT_FALSE(staged_update_is_newer(sys));
  stage_version("0.6.5");
  EXPECT_FALSE(staged_update_is_newer(sys));
  // Surrounding white space is trimmed, and 0.6.10 beats the running 0.6.5.
  stage_version(" 0.6.10\n");
  EXPECT_EQ(read_staged_version(sys), "0.6.10");
  EXPECT_TRUE(staged_update_is_newer(sys));
  // With the package query answering insufficient buffer, the install counts as packaged and a
  // staged update is never offered.
  process->package_answer = platform::error_insufficient_buffer;
  EXPECT_FALSE(staged_update_is_newer(sys));
  process->package_answer = platform::appmodel_error_no_package;
  fs::remove(stage / "payload" / "velto.exe");
  fs::create_directory(stage / "payload" / "velto.exe");  // a folder is not the program
  EXPECT_FALSE(staged_update_is_newer(sys));
  // Without a local data folder there is no stage to read.
  EXPECT_FALSE(staged_update_is_newer(UpdateSystem{files, process, std::nullopt}));
  // Bytes that are not valid UTF-8 give no version at all.
  test::write_file(stage / "version", "\xff\xfe");
  EXPECT_FALSE(read_staged_version(sys));
}

TEST_F(Staging, ClearLeavesAnEmptyFolderAndDropsTheNewCopy) {
  stage_version("0.7.0");
  test::write_file(program / "velto.exe.new", "copy");
  clear_staging(sys);
  // The stage folder is emptied but kept, and the program's velto.exe.new copy is removed.
  EXPECT_TRUE(fs::is_directory(stage));
  EXPECT_TRUE(fs::is_empty(stage));
  EXPECT_FALSE(fs::exists(program / "velto.exe.new"));
}

TEST_F(Staging, PayloadListingNeverWalksLinks) {
  const auto payload = stage / "payload";
  test::write_file(payload / "velto.exe", "x");
  test::write_file(payload / "legal" / "LICENSE", "x");
  // A link back up: walking it would never end.
  fs::create_directory_symlink("..", payload / "legal" / "loop");
  // Paths come back relative to the second argument; the link is listed as an entry but not
  // entered.
  auto listed = list_payload_files(sys, payload, payload);
  ASSERT_TRUE(listed) << listed.error();
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<fs::path>{"legal/LICENSE", "legal/loop", "velto.exe"}));

  // One failing subfolder listing fails the whole call with the system's message.
  files->fail("list_dir", payload / "legal", std::make_error_code(std::errc::permission_denied));
  auto failed = list_payload_files(sys, payload, payload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied");
}

TEST_F(Staging, SweepTakesOnlyLeftoversOfInstalledFiles) {
  // Names are matched exactly and case-sensitively, so .OLD and .old.bak2 are not leftovers.
  // Folders and files not known as installed are also left alone.
  for (const auto* name : {"velto.exe.old", "velto.exe.new", "velto.exe.old.bak", "velto.exe.OLD", "velto.exe.old.bak2",
                           "report.docx.old", ".old", "x.new", "legal/LICENSE.old"}) {
    test::write_file(program / name, "x");
  }
  fs::create_directory(program / "dir.old");
  // installed_payload tells the sweep which files an update put beside the program. With no
  // record, legal/LICENSE is not among them, so its .old copy survives this pass.
  sweep_update_leftovers(sys, program, installed_payload(sys, program / "velto.exe"));
  for (const auto* gone : {"velto.exe.old", "velto.exe.new", "velto.exe.old.bak"}) {
    EXPECT_FALSE(fs::exists(program / gone)) << gone;
  }
  // Files of the user's beside the program, whatever their names, stay.
  for (const auto* kept :
       {"velto.exe.OLD", "velto.exe.old.bak2", "report.docx.old", ".old", "x.new", "legal/LICENSE.old", "dir.old"}) {
    EXPECT_TRUE(fs::exists(program / kept)) << kept;
  }
  // Once an update recorded the files it installed, their leftovers go too.
  test::write_file(program / kPayloadRecordName, "legal/LICENSE\n../outside\n/abs\n");
  test::write_file(tmp.path() / "outside.old", "x");
  sweep_update_leftovers(sys, program, installed_payload(sys, program / "velto.exe"));
  EXPECT_FALSE(fs::exists(program / "legal/LICENSE.old"));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.old"));
}

class Startup : public Staging {
 protected:
  // A manual clock, so the 150 ms retry pauses advance time without sleeping.
  base::ManualClock clock;
  StartupConfig config{sys, &clock};
};

TEST_F(Startup, LockedCopyIsRetriedThenReportedOnce) {
  test::write_file(program / "velto.exe.old", "old");
  test::write_file(program / "velto.exe.new", "new");
  // Locked for about a second: seven failed attempts, 150 ms apart.
  files->fail("remove_file", program / "velto.exe.old", std::make_error_code(std::errc::device_or_resource_busy), 7);
  files->fail("remove_file", program / "velto.exe.new", std::make_error_code(std::errc::device_or_resource_busy),
              platform::fake::FaultyFiles::forever);
  test::LogCapture logs;
  const auto before = clock.now();
  run_startup(config);
  EXPECT_EQ(logs.messages(base::log::Level::Info, kTarget),
            (std::vector<std::string>{"removed leftover " + (program / "velto.exe.old").string()}));
  EXPECT_EQ(logs.messages(base::log::Level::Warn, kTarget),
            (std::vector<std::string>{"could not delete " + (program / "velto.exe.new").string()}));
  // Twenty attempts, then one more by the sweep of the program folder.
  EXPECT_EQ(files->calls("remove_file", program / "velto.exe.new"), 21u);
  // 7 pauses for the first copy, 19 for the second.
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(150) * 26);
  // Under the app target only the start line is logged.
  EXPECT_EQ(logs.messages(base::log::Level::Info, app::kTarget).size(), 1u);
}

TEST_F(Startup, StartLineShowsMissingPathsAsNone) {
  // With no exe path the start line prints None, while cwd prints as Some with the quoted path.
  process->exe.reset();
  // 0.6.4 is older than the running version, so startup clears the stage.
  stage_version("0.6.4");
  test::LogCapture logs;
  run_startup(config);
  const auto lines = logs.messages(base::log::Level::Info, app::kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Velto 0.6.5 start exe=None cwd=Some(\"" + tmp.path().string() + "\")");
  EXPECT_TRUE(fs::is_empty(stage));  // step 7 still runs
}

TEST_F(Startup, RuntimeDllsGoOnlyBesideTheOldRuntime) {
  // Runtime names are matched regardless of case, as GSTREAMER.DLL shows; zlib1.dll, an
  // extensionless gst, gst-launch.exe and mine.dll never match.
  const std::vector<std::string> runtime = {"GSTREAMER.DLL", "libgstapp.dll", "z-1.dll", "glib-2.0.dll"};
  const std::vector<std::string> others = {"zlib1.dll", "gst", "gst-launch.exe", "mine.dll"};
  for (const auto& name : runtime) test::write_file(program / name, "x");
  for (const auto& name : others) test::write_file(program / name, "x");
  // The folder holds only DLLs here, and on this run they all stay.
  run_startup(config);
  for (const auto& name : runtime) EXPECT_TRUE(fs::exists(program / name)) << "no runtime marker: " << name;

  test::write_file(tmp.path() / "elsewhere" / "keep", "x");
  // GST-Plugins is a link to another folder; removing it must not delete what lies behind it.
  fs::create_directory_symlink(tmp.path() / "elsewhere", program / "GST-Plugins");
  test::write_file(program / "velto-update" / "junk", "x");
  test::LogCapture logs;
  // Now a GST-Plugins entry and a velto-update folder sit beside the DLLs, so the runtime DLLs,
  // the link and that folder are removed, and the folder's removal is logged.
  run_startup(config);
  for (const auto& name : runtime) EXPECT_FALSE(fs::exists(program / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(program / name)) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(program / "GST-Plugins")));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "keep"));  // the link went, not what it leads to
  EXPECT_FALSE(fs::exists(program / "velto-update"));
  EXPECT_TRUE(logs.contains("removed leftover " + (program / "velto-update").string()));
}

TEST_F(Startup, StagedVersionsNotNewerAreDropped) {
  for (const auto& [version, kept] : std::vector<std::pair<std::string, bool>>{
           {"0.6.5", false}, {"0.6.4", false}, {"0.6.6", true}, {"0.7.0", true}}) {
    stage_version(version);
    run_startup(config);
    EXPECT_EQ(fs::exists(stage / "version"), kept) << version;
  }
}

TEST_F(Startup, PackagedInstallationTouchesNothing) {
  // A packaged install leaves the program folder and the stage untouched, even an old stage and a
  // leftover copy.
  process->package_answer = platform::error_insufficient_buffer;
  test::write_file(program / "velto.exe.old", "x");
  stage_version("0.6.4");
  run_startup(config);
  EXPECT_TRUE(fs::exists(program / "velto.exe.old"));
  EXPECT_TRUE(fs::exists(stage / "version"));
}

}  // namespace
}  // namespace velto::app::update
