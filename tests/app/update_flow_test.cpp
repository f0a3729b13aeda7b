// The update from the manifest to the new program running: a loopback
// server of the test's own serves a manifest signed by the test's key and a
// zip made by the test; the check stages it; the apply swaps it into a
// program folder of the test's and starts the new program.

#include <gtest/gtest.h>

#include "app/update/apply.hpp"
#include "app/update/check.hpp"
#include "app/update/manifest.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/faulty_files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/support/ws_test_server.hpp"

namespace velto::app::update {
namespace {

namespace fs = std::filesystem;
using platform::fake::FaultyFiles;

// The new program: it leaves a mark beside itself when it runs.
constexpr std::string_view kMarkerProgram = "#!/bin/sh\necho started > \"$0.ran\"\n";

// One updater setup. The program folder prog holds velto.exe and data.txt, and staging lives under
// local/Velto/update. Files go through FaultyFiles so a test can make chosen operations fail, and
// exit_code records the exit callback instead of ending the test process.
class UpdateFlow : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::Ed25519Key key;
  std::string manifest_body;
  std::string zip_bytes;
  unsigned manifest_status = 200;
  std::unique_ptr<test::HttpTestServer> server;
  // A test may replace this pointer, but sys holds its own copy, so sys.files must be reassigned
  // too.
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
  std::shared_ptr<platform::fake::FakeProcess> process = std::make_shared<platform::fake::FakeProcess>();
  std::shared_ptr<platform::fake::FakeUninstallRegistry> registry =
      std::make_shared<platform::fake::FakeUninstallRegistry>();
  UpdateSystem sys{files, process, tmp.path() / "local"};
  fs::path program = tmp.path() / "prog";
  fs::path exe = program / "velto.exe";
  fs::path stage = tmp.path() / "local" / "Velto" / "update";
  // Set only by the HTTPS test; otherwise the check runs with no extra CA.
  std::optional<fs::path> ca_file;
  base::ManualClock clock;
  std::optional<int> exit_code;

  void SetUp() override {
    // The fake process reports exe as the running program, so the apply works on the test's
    // program folder.
    process->exe = exe;
    process->cwd = tmp.path();
    test::write_file(exe, "old program");
    test::write_file(program / "data.txt", "old data");
    // Entries sit under one top folder, and the program gets mode 0755 so the relaunch can run it
    // as a shell script.
    serve({{"velto-0.7.0/velto.exe", std::string(kMarkerProgram), 0755},
           {"velto-0.7.0/data.txt", "new data"},
           {"velto-0.7.0/legal/LICENSE", "license"}});
  }

  void start_server(test::HttpTestServerOptions options = {}) {
    // manifest_status and manifest_body are read on every request, so a test may change them after
    // the server is up.
    server = std::make_unique<test::HttpTestServer>(
        [this](const test::HttpRequest& r) -> test::HttpResponse {
          if (r.target == "/updates/latest.json") return {manifest_status, manifest_body};
          if (r.target == "/velto.zip") return {200, zip_bytes};
          return {404};
        },
        std::move(options));
  }

  // Makes the zip and a manifest for it signed by the test's key.
  void serve(const std::vector<test::ZipEntry>& entries, std::string version = "0.7.0",
             std::optional<std::string> sha = std::nullopt) {
    // The zip is written to disk and its bytes are then kept to serve.
    test::make_zip(tmp / "made.zip", entries);
    zip_bytes = test::read_file(tmp / "made.zip");
    // The server must exist before the manifest is built, because the zip URL names its address.
    if (!server) start_server();
    const auto url = server->base_url() + "/velto.zip";
    // sha defaults to the digest of the zip just made; a test passes another value to force a
    // mismatch.
    const auto doc = fmt::format(R"({{"version":"{}","windows_zip":{{"url":"{}","sha256":"{}"}}}})", version, url,
                                 sha.value_or(test::sha256_hex(zip_bytes)));
    auto parsed = base::json::parse(doc);
    // The signature covers the canonical bytes of the unsigned document. It is spliced in by
    // dropping the closing brace and appending a signature field.
    manifest_body =
        doc.substr(0, doc.size() - 1) + R"(,"signature":")" + key.sign_hex(canonical_manifest_bytes(*parsed)) + "\"}";
  }

  CheckConfig check_config() { return CheckConfig{sys, server->base_url(), key.public_hex(), ca_file}; }
  ApplyConfig apply_config() {
    // The exit callback only records the code, so a successful apply can be seen without leaving
    // the test.
    ApplyConfig c{sys, key.public_hex(), registry, &clock, relaunch_exe, [this](int code) { exit_code = code; }};
    return c;
  }
};

TEST_F(UpdateFlow, StagesOverHttpsThenSwapsAndStartsTheNewProgram) {
  const auto pki = test::make_test_pki(tmp.path());
  test::write_file(tmp / "ca.pem", pki.ca_pem);
  ca_file = tmp / "ca.pem";
  // The plain server from SetUp is dropped and a TLS one started, and serve runs again because the
  // zip URL now has a new address.
  server.reset();
  start_server({.tls = true, .cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
  serve({{"velto-0.7.0/velto.exe", std::string(kMarkerProgram), 0755},
         {"velto-0.7.0/data.txt", "new data"},
         {"velto-0.7.0/legal/LICENSE", "license"}});
  // The installed version comes from this uninstall entry, which gives the 0.6.5 in the log, and
  // the apply writes 0.7.0 back to it.
  registry->keys
      ["HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
       "{8F3C6A2E-5B1D-4C7E-9A0F-2D6B8E4C1A73}_is1"] = "0.6.5";

  test::LogCapture logs;
  run_update_check(check_config());
  EXPECT_EQ(
      logs.messages(base::log::Level::Info, kTarget),
      (std::vector<std::string>{"downloading 0.6.5 → 0.7.0", "update 0.7.0 staged; titlebar will show Atualizar"}));
  EXPECT_EQ(test::read_file(stage / "version"), "0.7.0");
  EXPECT_EQ(test::read_file(stage / "payload" / "data.txt"), "new data");
  // Staging leaves the version and the payload; the extract folder is gone.
  EXPECT_FALSE(fs::exists(stage / "extract"));
  EXPECT_TRUE(staged_update_is_newer(sys));

  apply_staged_update(apply_config());
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(test::read_file(exe), kMarkerProgram);
  // Each replaced file keeps its previous content under a .old name beside it.
  EXPECT_EQ(test::read_file(program / "velto.exe.old"), "old program");
  EXPECT_EQ(test::read_file(program / "data.txt"), "new data");
  EXPECT_EQ(test::read_file(program / "data.txt.old"), "old data");
  EXPECT_EQ(test::read_file(program / "legal" / "LICENSE"), "license");
  EXPECT_EQ(registry->keys.begin()->second, "0.7.0");
  EXPECT_TRUE(logs.contains("installing 0.7.0"));
  EXPECT_TRUE(logs.contains(
      fmt::format("swapped {} into place; {} until next start", exe.string(), (program / "velto.exe.old").string())));
  // The relaunch started the new program file, detached.
  EXPECT_TRUE(test::wait_for_path(program / "velto.exe.ran", std::chrono::seconds(10)));
}

TEST_F(UpdateFlow, SameVersionTwiceIsFetchedOnce) {
  run_update_check(check_config());
  test::LogCapture logs;
  run_update_check(check_config());
  EXPECT_TRUE(logs.contains("update 0.7.0 already staged"));
  // The second check finds the version already staged and fetches only the manifest.
  EXPECT_EQ(server->requests().size(), 3u);  // manifest, archive, manifest
  // With the staged program gone, the next check downloads the archive again and restores it: two
  // more requests.
  fs::remove(stage / "payload" / "velto.exe");
  run_update_check(check_config());
  EXPECT_EQ(server->requests().size(), 5u);
  EXPECT_TRUE(staged_exe_exists(sys));
}

TEST_F(UpdateFlow, CheckFailureTexts) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string warn;
  };
  // Rows run in order on the same fixture; each arrange changes the manifest or the zip that the
  // next check sees.
  const std::vector<Row> rows = {
      {"server refuses the manifest", [&] { manifest_status = 401; },
       fmt::format("update prefetch: HTTP status 401 Unauthorized for url ({}/updates/latest.json)",
                   server->base_url())},
      {"digest differs",
       [&] {
         // A wrong 64-character digest; the real one appears in the warning.
         serve({{"velto.exe", "x"}}, "0.7.0", std::string(64, 'a'));
       },
       "update prefetch: sha256 mismatch " + test::sha256_hex(zip_bytes)},
      {"zip climbs out",
       [&] {
         // An entry path containing .. must stop the extract.
         serve({{"velto.exe", "x"}, {"../evil", "x"}});
       },
       "update prefetch: zip extract failed: path leaves the folder: ../evil"},
      {"link leads out",
       [&] {
         // A symlink entry whose target climbs four levels up.
         serve({{"velto.exe", "x"}, {"out", "", 0777, "../../../.."}});
       },
       "update prefetch: zip extract failed: link leaves the folder: out"},
      {"program two folders deep",
       [&] {
         // Two folders deep is refused, while SetUp's single top folder is accepted.
         serve({{"a/b/velto.exe", "x"}});
       },
       "update prefetch: zip has no velto.exe"},
      {"no asset",
       [&] {
         // Signed correctly but without windows_zip, so the failure is the missing asset and not
         // the signature.
         const std::string doc = R"({"version":"0.7.0"})";
         manifest_body = R"({"version":"0.7.0","signature":")" +
                         key.sign_hex(canonical_manifest_bytes(*base::json::parse(doc))) + "\"}";
       },
       "update prefetch: no asset for this os"},
  };
  for (const auto& row : rows) {
    // Undoes the first row's refusal for the rows after it.
    manifest_status = 200;
    row.arrange();
    // The digest row's text names the zip it made.
    const auto warn = std::string(row.name) == "digest differs"
                          ? "update prefetch: sha256 mismatch " + test::sha256_hex(zip_bytes)
                          : row.warn;
    test::LogCapture logs;
    run_update_check(check_config());
    EXPECT_EQ(logs.messages(base::log::Level::Warn, kTarget), (std::vector<std::string>{warn})) << row.name;
    // No row may leave a file outside the staging folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "evil")) << row.name;
    EXPECT_FALSE(staged_update_is_newer(sys)) << row.name;
    // A digest mismatch deletes the archive; the other failures leave it.
    if (std::string(row.name) == "digest differs") {
      EXPECT_FALSE(fs::exists(stage / "velto-windows.zip"));
    }
  }
}

TEST_F(UpdateFlow, NotNewerEmptiesTheStagingQuietly) {
  // A staged 0.8.0 and a manifest for 0.6.5: the check stops after the manifest, empties the
  // staging and logs nothing.
  test::write_file(stage / "version", "0.8.0");
  serve({{"velto.exe", "x"}}, "0.6.5");
  test::LogCapture logs;
  run_update_check(check_config());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(fs::is_empty(stage));
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(UpdateFlow, TamperedPayloadIsRefusedAndCleared) {
  run_update_check(check_config());
  // Another process of the user puts a program of its choice in the payload,
  // and for good measure rewrites the digests to match it.
  test::write_file(stage / "payload" / "velto.exe", "planted");
  // The digests file is changed so that its entry for the program matches the planted file. The
  // apply still refuses, because it checks against the archive.
  auto digests = test::read_file(stage / "digests");
  const auto old_digest = test::sha256_hex(kMarkerProgram);
  // A sha256 hex digest is 64 characters.
  digests.replace(digests.find(old_digest), 64, test::sha256_hex("planted"));
  test::write_file(stage / "digests", digests);

  test::LogCapture logs;
  apply_staged_update(apply_config());
  // No exit: the old program stays in place and the staging is cleared.
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(logs.messages(base::log::Level::Warn, kTarget),
            (std::vector<std::string>{"update apply failed: staged update refused: digests differ from archive"}));
  EXPECT_EQ(test::read_file(exe), "old program");
  EXPECT_TRUE(fs::is_empty(stage));
}

TEST_F(UpdateFlow, FailedPlacementRollsEveryFileBack) {
  run_update_check(check_config());
  // Every rename of the staged program is refused.
  files->fail("rename", stage / "payload" / "velto.exe", std::make_error_code(std::errc::permission_denied),
              FaultyFiles::forever);
  test::LogCapture logs;
  apply_staged_update(apply_config());
  EXPECT_FALSE(exit_code);
  // Eight attempts are logged, the last as 8/8, before the apply gives up and rolls back.
  EXPECT_EQ(logs.count("place new ("), 8u);
  EXPECT_TRUE(logs.contains("place new (8/8): rename onto dest: Permission denied"));
  EXPECT_TRUE(logs.contains("update apply failed: rename onto dest: Permission denied"));
  // No mixed install: every file is the old one again, the new ones wait in the payload.
  EXPECT_EQ(test::read_file(exe), "old program");
  EXPECT_EQ(test::read_file(program / "data.txt"), "old data");
  EXPECT_FALSE(fs::exists(program / "legal" / "LICENSE"));
  EXPECT_EQ(test::read_file(stage / "payload" / "data.txt"), "new data");

  // The flag was cleared: a later click tries again and succeeds.
  files = std::make_shared<FaultyFiles>();
  sys.files = files;
  // With working files the same staging applies, since the failed apply left the payload in place.
  apply_staged_update(apply_config());
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(test::read_file(program / "data.txt"), "new data");
}

TEST_F(UpdateFlow, FailedRelaunchRollsBackToo) {
  run_update_check(check_config());
  auto config = apply_config();
  // A relaunch that fails after the swap is undone like a failed placement.
  config.relaunch = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Exec format error"));
  };
  test::LogCapture logs;
  apply_staged_update(config);
  EXPECT_FALSE(exit_code);
  EXPECT_TRUE(logs.contains("update apply failed: Exec format error"));
  EXPECT_EQ(test::read_file(exe), "old program");
  EXPECT_EQ(test::read_file(program / "data.txt"), "old data");
}

TEST_F(UpdateFlow, AcrossVolumesTheProgramIsCopiedIntoPlace) {
  run_update_check(check_config());
  // One cross-device failure rather than forever: the program is copied instead, and neither a
  // .new copy nor the staged file is left.
  files->fail("rename", stage / "payload" / "velto.exe", std::make_error_code(std::errc::cross_device_link));
  apply_staged_update(apply_config());
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(test::read_file(exe), kMarkerProgram);
  EXPECT_FALSE(fs::exists(program / "velto.exe.new"));
  EXPECT_FALSE(fs::exists(stage / "payload" / "velto.exe"));
}

TEST_F(UpdateFlow, ApplyWaitsForNobodyWhileTheCheckHoldsTheStaging) {
  run_update_check(check_config());
  test::LogCapture logs;
  {
    // The lock is held on this thread, so an apply that waited for it would never return; it must
    // give up at once.
    std::lock_guard held(staging_mutex());
    apply_staged_update(apply_config());
  }
  EXPECT_FALSE(exit_code);
  EXPECT_TRUE(logs.contains("update apply failed: update staging in use"));
  EXPECT_EQ(test::read_file(exe), "old program");
}

TEST_F(UpdateFlow, OldCopiesThatCannotBeDeletedMoveToBak) {
  run_update_check(check_config());
  test::write_file(program / "velto.exe.old", "older");
  // The older .old cannot be removed, so it is renamed to .old.bak and the current program takes
  // the .old name.
  files->fail("remove_file", program / "velto.exe.old", std::make_error_code(std::errc::device_or_resource_busy));
  apply_staged_update(apply_config());
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(test::read_file(program / "velto.exe.old.bak"), "older");
  EXPECT_EQ(test::read_file(program / "velto.exe.old"), "old program");
}

}  // namespace
}  // namespace velto::app::update
