/*
 * Checks how the live file store reads, repairs and writes a small text file whose first line is
 * the room code, whose second is an optional plain password and whose third is a consent flag,
 * while the password itself is kept in a credential store. A fixture puts the file in a temporary
 * folder beside a fake credential store, and stored() looks into the fake's entries. Reading may
 * rewrite the file: unusable content is replaced at once by a fresh code, and a plain password is
 * moved into the store when the store can take it. A last test runs the real desktop secret
 * service against a private bus and keyring.
 */
#include "app/live_file.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "platform/fake/fake_shell.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixture.hpp"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the parse result without checking it, so only valid codes may be passed.
core::RoomCode code(std::string_view text) { return *core::RoomCode::parse(text); }

class LiveFileTable : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::shared_ptr<platform::fake::FakeCredentialStore> store = std::make_shared<platform::fake::FakeCredentialStore>();
  LiveFileStore live{tmp.path() / "app" / "Velto" / "live.txt", store};

  // Returns what the fake store holds under kRoomPasswordTarget, or nullopt when there is no such
  // entry.
  std::optional<std::string> stored() {
    auto entries = store->entries();
    auto it = entries.find(kRoomPasswordTarget);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(LiveFileTable, ReadsWhatTheFileSays) {
  struct Row {
    const char* name;
    std::string content;
    std::optional<std::string> stored_password;
    std::string room;
    std::optional<std::string> password;
    bool consent;
  };
  const std::string long_pw = std::string(70, 'p');
  // The lenient row shows the code being trimmed, uppercased and stripped of its hyphen, with i
  // read as 1 and o as 0. Consent needs a trimmed third line of exactly 1, so "1 1" and "true"
  // give none. A stored password of 70 characters comes back cut to 64.
  const std::vector<Row> rows = {
      {"code alone", "ABC123", {}, "ABC123", {}, false},
      {"code and LF", "ABC123\n", {}, "ABC123", {}, false},
      {"CR LF", "ABC123\r\n\r\n1\r\n", "pw", "ABC123", "pw", true},
      {"lenient code", " abc-i2o \n", {}, "ABC120", {}, false},
      {"consent with blanks", "ABC123\n \t\n 1 \n", {}, "ABC123", {}, true},
      {"no consent for 1 1", "ABC123\n\n1 1\n", {}, "ABC123", {}, false},
      {"no consent for true", "ABC123\n\ntrue\n", {}, "ABC123", {}, false},
      {"stored password cut to 64", "ABC123\n\n1\n", long_pw, "ABC123", std::string(64, 'p'), true},
  };
  for (const auto& row : rows) {
    // Every row rewrites the same file and then sets or clears the stored password, so one row's
    // state cannot carry into the next.
    test::write_file(*live.path, row.content);
    if (row.stored_password) {
      (void)store->write(kRoomPasswordTarget, *row.stored_password);
    } else {
      (void)store->remove(kRoomPasswordTarget);
    }
    const auto read = read_live_file(live);
    EXPECT_EQ(read.room.as_str(), row.room) << row.name;
    EXPECT_EQ(read.password, row.password) << row.name;
    EXPECT_EQ(read.consent, row.consent) << row.name;
  }
}

TEST_F(LiveFileTable, UnusableFilesGetAFreshCodeWrittenAtOnce) {
  // Each content fails to parse: five or seven characters, a letter the code refuses, an empty
  // file, and a line of raw bytes.
  for (const std::string content : {"ABC12\n", "ABC1234\n", "ABCU23\n", "", "\xff\xfe\n"}) {
    test::write_file(*live.path, content);
    (void)store->write(kRoomPasswordTarget, "pw");
    const auto read = read_live_file(live);
    EXPECT_FALSE(read.password);
    EXPECT_FALSE(read.consent);
    // The fresh code is written back at once as the code and a newline, and the stored password is
    // dropped along with the old code.
    EXPECT_EQ(test::read_file(*live.path), std::string(read.room.as_str()) + "\n");
    EXPECT_FALSE(stored()) << content;
  }
}

TEST_F(LiveFileTable, WritesTwoFormsAndNeverThePassword) {
  // With consent and no password the file gets a blank password line and a 1. Without consent but
  // with a password, only the code line is written and the password goes to the store.
  write_live_file(live, LiveFile{std::nullopt, code("ABC123"), true});
  EXPECT_EQ(test::read_file(*live.path), "ABC123\n\n1\n");
  EXPECT_FALSE(stored());
  write_live_file(live, LiveFile{"s3cret", code("ABC123"), false});
  EXPECT_EQ(test::read_file(*live.path), "ABC123\n");
  EXPECT_EQ(stored(), "s3cret");
  const auto read = read_live_file(live);
  EXPECT_EQ(read.password, "s3cret");
  EXPECT_FALSE(read.consent);
}

TEST_F(LiveFileTable, APlainPasswordMovesToTheStore) {
  // A lowercase code with a padded password on the second line: the read trims the password,
  // stores it, and rewrites the file with the code uppercased and the password line blank.
  test::write_file(*live.path, "abc123\n my pw \n1\n");
  auto read = read_live_file(live);
  EXPECT_EQ(read.password, "my pw");
  EXPECT_EQ(test::read_file(*live.path), "ABC123\n\n1\n");
  EXPECT_EQ(stored(), "my pw");

  // Without a store to take it, the password stays where it was rather than being lost.
  store->available = false;
  test::write_file(*live.path, "ABC123\nkept\n");
  read = read_live_file(live);
  EXPECT_EQ(read.password, "kept");
  EXPECT_EQ(test::read_file(*live.path), "ABC123\nkept\n");
}

TEST(LiveFilePath, FollowsAppData) {
  ::setenv("APPDATA", "/roaming", 1);
  // The path is built from APPDATA, then Velto, then live.txt.
  EXPECT_EQ(live_file_path(), fs::path("/roaming/Velto/live.txt"));
  ::unsetenv("APPDATA");
}

// The desktop's secret service: a private session bus and a keyring daemon
// of the test's own.
TEST(SecretServiceStore, KeepsReplacesAndRemovesTheSecret) {
  // HOME and XDG_RUNTIME_DIR later point into these folders; the runtime folder is made
  // owner-only.
  test::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  // With --print-address=1 the daemon writes its bus address as one line on stdout, which
  // read_line waits up to ten seconds for.
  test::ChildProcess bus(
      {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + (tmp / "bus").string()},
      {.pipe_stdio = true});
  auto address = bus.read_line(10s);
  ASSERT_TRUE(address) << "dbus-daemon did not start";
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + *address, "HOME=" + (tmp / "home").string(),
                                        "XDG_RUNTIME_DIR=" + (tmp / "run").string()};
  test::ChildProcess keyring({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                             {.env = env, .pipe_stdio = true});
  ASSERT_TRUE(keyring.write_stdin("velto-test"));  // makes and unlocks the login keyring
  keyring.close_stdin();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  // The daemon answers once it owns its name on the bus.
  auto probe = test::ChildProcess(
      {"sh", "-c",
       "for i in $(seq 100); do dbus-send --session --print-reply --dest=org.freedesktop.DBus "
       "/ org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true && exit 0; "
       "sleep 0.1; done; exit 1"},
      {.env = env});
  // The probe asks the bus up to a hundred times, a tenth of a second apart, whether
  // org.freedesktop.secrets has an owner.
  ASSERT_EQ(probe.wait_exit(15s), 0);

  // The store reaches the private bus through the DBUS_SESSION_BUS_ADDRESS set above. A second
  // write replaces the first; reading a target never written succeeds with nullopt rather than
  // failing, and so does a read after remove.
  auto store = platform::system_credential_store();
  auto first = store->write("velto-test/room", "first");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store->write("velto-test/room", "second"));
  // A read error fails the test and is then treated as no secret.
  const auto read = [&](std::string_view target) {
    auto r = store->read(target);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(read("velto-test/room"), "second");
  EXPECT_EQ(read("velto-test/other"), std::nullopt);
  ASSERT_TRUE(store->remove("velto-test/room"));
  EXPECT_EQ(read("velto-test/room"), std::nullopt);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace velto::app
