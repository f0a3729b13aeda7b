// Leaving Discord out: the process-tree rules as tables, and the binding
// state machine against fake processes and a fake Core Audio on a manual
// clock (Discord starting late, restarting, two clients, exclusion failing).

#include "media/audio_discord.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/media/fake_capture.hpp"

namespace velto::media {
namespace {

namespace p = velto::platform;
using namespace std::chrono_literals;
using p::fake::FakeProcess;
using test::FakeCapture;

// Wraps a brace list in a ProcessList so the tables below can be written as rows of name, pid and
// parent pid.
ProcessList list(std::initializer_list<ProcessEntry> entries) { return ProcessList(entries); }

// Case is ignored and a leading folder in either slash style is stripped. Text after the
// extension, a missing extension, extra letters before the name, a trailing separator and the
// empty string are all rejected.
TEST(DiscordNames, MatchTheClientsWhateverTheCaseAndFolder) {
  struct Row {
    std::string_view name;
    bool discord;
  };
  for (const Row& row :
       {Row{"discord.exe", true}, Row{"Discord.EXE", true}, Row{"VESKTOP.exe", true}, Row{"discordptb.exe", true},
        Row{"DiscordCanary.exe", true}, Row{"discorddevelopment.exe", true},
        Row{"C:\\Users\\ana\\AppData\\Local\\Discord\\app-1.0.9\\Discord.exe", true},
        Row{"/opt/discord/discord.exe", true}, Row{"discord.exe.bak", false}, Row{"discord", false},
        Row{"xdiscord.exe", false}, Row{"discord.exe\\", false}, Row{"", false}}) {
    // The streamed name points at the row that failed.
    EXPECT_EQ(is_discord_exe(row.name), row.discord) << row.name;
  }
}

// The fake yields five UTF-16 names. Each is expected in UTF-8 with only ASCII letters
// lower-cased, a lone surrogate replaced by U+FFFD and a supplementary-plane character kept. A
// name that fills all max_path slots with no terminator after it is still read in full.
TEST(ProcessSnapshotRows, DecodeNamesAndLowerCaseAscii) {
  FakeCapture fx;
  std::u16string long_name(p::max_path, u'a');  // fills the array: no zero after it
  fx.processes->set_processes({FakeProcess{u"Discord.EXE", 10, 1}, FakeProcess{u"caf\u00C9.exe", 11, 1},
                               FakeProcess{std::u16string(u"a") + char16_t(0xD800) + u"b", 12, 1},
                               FakeProcess{u"\U0001F600.exe", 13, 1}, FakeProcess{long_name, 14, 1}});
  // Converts the fake toolhelp snapshot into ProcessEntry rows in enumeration order.
  const auto snapshot = snapshot_processes(*fx.processes);
  ASSERT_EQ(snapshot.size(), 5u);
  EXPECT_EQ(snapshot[0], (ProcessEntry{"discord.exe", 10, 1}));
  EXPECT_EQ(snapshot[1].name, "caf\u00C9.exe") << "only ASCII letters are lower-cased";
  EXPECT_EQ(snapshot[2].name, "a\uFFFDb");
  EXPECT_EQ(snapshot[3].name, "\U0001F600.exe");
  EXPECT_EQ(snapshot[4].name, std::string(p::max_path, 'a'));
  // Enumeration starts with exactly one Process32FirstW call, and the recorded dwSize shows the
  // structure size passed to it.
  EXPECT_EQ(fx.processes->script().calls_named("Process32FirstW"),
            std::vector<std::string>{"Process32FirstW(dwSize=568)"});
}

// Each scripted failure applies to one call only, as the third snapshot shows.
TEST(ProcessSnapshotRows, AFailedSnapshotIsAnEmptyList) {
  FakeCapture fx;
  fx.processes->set_processes({FakeProcess{u"discord.exe", 10, 1}});
  const auto denied = p::WinError::from_win32(p::win32::access_denied, "Access is denied.");
  // A failure to create the snapshot yields an empty list rather than an error.
  fx.processes->script().fail("CreateToolhelp32Snapshot", denied);
  EXPECT_TRUE(snapshot_processes(*fx.processes).empty());
  // A failure of the first enumeration step also yields an empty list.
  fx.processes->script().fail("Process32FirstW", denied);
  EXPECT_TRUE(snapshot_processes(*fx.processes).empty());
  // Both scripted failures are used up, so the next snapshot sees the one fake process again.
  EXPECT_EQ(snapshot_processes(*fx.processes).size(), 1u);
}

// explorer 1 ─┬─ discord.exe 10 ─┬─ discord.exe 11 ── crashpad.exe 13
//             │                  └─ discord.exe 12 ── helper.exe 14
//             ├─ discordcanary.exe 20 ── discordcanary.exe 21
//             └─ firefox.exe 30
const ProcessList two_clients = list({
    {"explorer.exe", 1, 0},
    {"discord.exe", 10, 1},
    {"discord.exe", 11, 10},
    {"discord.exe", 12, 10},
    {"crashpad.exe", 13, 11},
    {"helper.exe", 14, 12},
    {"discordcanary.exe", 20, 1},
    {"discordcanary.exe", 21, 20},
    {"firefox.exe", 30, 1},
});

// A Discord root with a chain of 30 helpers below it: 100 ← 101 ← … ← 130.
ProcessList deep_chain() {
  // The root sits under explorer's pid 1, which is absent from the list.
  ProcessList chain{{"discord.exe", 100, 1}};
  // Each helper's parent is the pid just before it, so pid 100 + n lies n steps below the root.
  for (std::uint32_t pid = 101; pid <= 130; ++pid) chain.push_back({"helper.exe", pid, pid - 1});
  return chain;
}

// A root is a Discord-named process whose parent is not Discord-named. In two_clients, 11 and 12
// have Discord parent 10 and 21 has Discord parent 20, so only 10 and 20 remain.
TEST(DiscordTrees, RootsAreDiscordProcessesWithoutADiscordParent) {
  EXPECT_EQ(discord_roots(two_clients), (std::vector<std::uint32_t>{10, 20}));
  // With no Discord-named process there are no roots.
  EXPECT_EQ(discord_roots(list({{"explorer.exe", 1, 0}})), std::vector<std::uint32_t>{});
  // Parents that loop among Discord processes, or a process that is its own
  // parent: the first Discord process stands for them.
  EXPECT_EQ(discord_roots(list({{"explorer.exe", 1, 0}, {"discord.exe", 31, 30}, {"discord.exe", 30, 31}})),
            std::vector<std::uint32_t>{31});
  // A process that is its own parent still counts as a root.
  EXPECT_EQ(discord_roots(list({{"discord.exe", 40, 40}})), std::vector<std::uint32_t>{40});
}

TEST(DiscordTrees, TreeRootWalksUpAtMost24Steps) {
  const auto roots = discord_roots(two_clients);
  struct Row {
    std::uint32_t pid;
    std::optional<std::uint32_t> root;
  };
  // 13 and 14 lie two steps below root 10, and 21 lies one step below 20. Firefox 30 and explorer
  // 1 belong to no Discord tree, and 99 is not in the snapshot at all.
  for (const Row& row : {Row{10, 10}, Row{13, 10}, Row{14, 10}, Row{21, 20}, Row{30, std::nullopt},
                         Row{1, std::nullopt}, Row{99, std::nullopt}}) {
    EXPECT_EQ(discord_tree_root(row.pid, roots, two_clients), row.root) << row.pid;
  }
  const auto chain = deep_chain();
  // 123 is 23 parent steps from 100, so the walk still reaches the root.
  EXPECT_EQ(discord_tree_root(123, {100}, chain), 100u) << "23 steps up";
  // 124 needs 24 steps, past the limit, so no root is returned even though the chain leads to 100.
  EXPECT_EQ(discord_tree_root(124, {100}, chain), std::nullopt) << "24 steps up is one too many";
}

// The order of precedence is: a root whose tree holds an audio session, then the previous choice
// or the root of the tree it lies in, then the first root. For example, in
// "session_under_a_helper" session 14 lies under 12 and 10, so root 10 wins over previous choice
// 20.
TEST(DiscordTrees, ChoiceGoesToTheSessionThenThePreviousChoiceThenTheFirstRoot) {
  struct Row {
    const char* name;
    ProcessList snapshot;
    std::vector<std::uint32_t> sessions;
    std::optional<std::uint32_t> previous;
    std::optional<std::uint32_t> chosen;
  };
  // Rows are name, snapshot, session pids, previous choice and expected root. "no_discord" gives
  // nullopt despite its session and previous value, and "session_too_deep" falls through to the
  // first root.
  const Row rows[] = {
      {"no_discord", list({{"explorer.exe", 1, 0}}), {1}, 7, std::nullopt},
      {"first_root", two_clients, {}, std::nullopt, 10},
      {"session_of_the_second_client", two_clients, {30, 21}, 10, 20},
      {"session_under_a_helper", two_clients, {14}, 20, 10},
      {"sessions_of_others", two_clients, {30, 1, 99}, std::nullopt, 10},
      {"previous_root", two_clients, {30}, 20, 20},
      {"previous_inside_a_tree", two_clients, {}, 21, 20},
      {"previous_gone", two_clients, {}, 99, 10},
      {"session_too_deep", deep_chain(), {126}, std::nullopt, 100},
  };
  for (const Row& row : rows) {
    // The row name identifies a failing case.
    EXPECT_EQ(find_discord_pid(row.snapshot, row.sessions, row.previous), row.chosen) << row.name;
  }
  // A session 24 levels below the root reaches no Discord process within the
  // walk, so the previous choice decides.
  auto chain = deep_chain();
  // Adds a second root 200 so the previous choice can differ from the first root 100.
  chain.push_back({"discord.exe", 200, 1});
  // Session 124 is past the walk limit, so it picks no tree and the previous choice 200 decides.
  EXPECT_EQ(find_discord_pid(chain, {124}, 200), 200u);
  // Session 123 is reached in 23 steps, so its root 100 overrides the previous choice 200.
  EXPECT_EQ(find_discord_pid(chain, {123}, 200), 100u);
}

// The boolean says whether a pid is bound. When bound, the binding holds while that pid still runs
// a Discord executable, whatever its parent. When not bound, the waiting state holds only while no
// Discord runs.
TEST(DiscordTrees, BindingHoldsWhileThePidRunsAsDiscord) {
  FakeCapture fx;
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 10, 1}});
  // Bound to 10, and 10 is still discord.exe.
  EXPECT_TRUE(discord_pid_alive(*fx.processes, true, 10));
  EXPECT_FALSE(discord_pid_alive(*fx.processes, true, 11)) << "gone";
  // Not bound, but Discord now runs, so the waiting state ends and the capture should look again.
  EXPECT_FALSE(discord_pid_alive(*fx.processes, false, 0)) << "Discord runs now";
  // 10 has a Discord parent now: no longer a root, still Discord.
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 5, 1}, {u"discord.exe", 10, 5}});
  EXPECT_TRUE(discord_pid_alive(*fx.processes, true, 10));
  // 10 runs something else under a non-Discord parent.
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"updater.exe", 10, 1}});
  EXPECT_FALSE(discord_pid_alive(*fx.processes, true, 10));
  // Pid 10 now runs updater.exe and no Discord name is left, so waiting holds.
  EXPECT_TRUE(discord_pid_alive(*fx.processes, false, 0)) << "no Discord: waiting still holds";
}

// Three endpoints list session pids. Pid 0 and a session without a pid are dropped, 30 is reported
// once despite appearing on two endpoints, and the second endpoint, built with the true flag,
// contributes nothing. The expected order follows first appearance: 21, 30, 14.
TEST(AudioSessions, EachProcessOnceSkippingFailuresAndTheSystem) {
  FakeCapture fx;
  fx.audio->set_endpoints({p::fake::FakeEndpoint{{21, 0, std::nullopt, 30}}, p::fake::FakeEndpoint{{99}, true},
                           p::fake::FakeEndpoint{{30, 14}}});
  EXPECT_EQ(audio_session_pids(*fx.audio), (std::vector<std::uint32_t>{21, 30, 14}));
  // A failed endpoint enumeration yields an empty list, not an error.
  fx.audio->script().fail("EnumAudioEndpoints", p::WinError::from_hresult(p::hresult::fail, {}));
  EXPECT_TRUE(audio_session_pids(*fx.audio).empty());
}

// Runs the whole WASAPI capture thread against FakeCapture's fake processes, fake Core Audio and
// manual clock, while recording the PCM blocks the sink receives.
class DiscordMute : public ::testing::Test {
 protected:
  // Runs the capture with Discord left out until the pipe closes at `end`.
  void run_until(std::chrono::milliseconds end) {
    // The thread runs until the recorder's pipe closes at t0 + end on the fake clock, so each
    // test's timeline is bounded by this value.
    pipe.close_at(t0 + end);
    // The final true turns Discord exclusion on.
    run_wasapi_capture(fx.services(), std::make_unique<test::SinkTo>(pipe), true);
  }
  // Only lines from the WASAPI log target, so other targets do not disturb the expected lists.
  std::vector<std::string> messages() const { return test::messages_of(log, wasapi_log_target); }

  test::LogCapture log;
  FakeCapture fx;
  // t0 and pipe both read fx.clock, which is valid only because fx is declared above them and so
  // constructed first.
  std::chrono::steady_clock::time_point t0 = fx.clock->now();
  test::PcmRecorder pipe{*fx.clock};
};

TEST_F(DiscordMute, WaitsForDiscordAndBindsWithinASecondOfItsStart) {
  fx.processes->set_processes({{u"explorer.exe", 1, 0}});
  // From 2.5 s the snapshot shows Discord root 100 with child 101.
  fx.processes->set_processes_from(t0 + 2500ms,
                                   {{u"explorer.exe", 1, 0}, {u"Discord.exe", 100, 1}, {u"Discord.exe", 101, 100}});
  run_until(6s);
  // Until Discord appears, the capture excludes only its own pid, 4242. After the next check it
  // rebinds, excluding root 100 rather than its child.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "wasapi discord mute on; discord not running, waiting",
                            "process-loopback activate pid=4242 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "wasapi process-loopback exclude self (all outputs)",
                            "process-loopback activate pid=100 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "wasapi process-loopback exclude discord-browser pid=100",
                        }));
  const auto clients = fx.audio->clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].excluded_pid, 4242u);
  // The first client is stopped and released before the second is created.
  EXPECT_TRUE(clients[0].stopped && clients[0].released) << "the old binding ends before the new one";
  EXPECT_EQ(clients[1].excluded_pid, 100u);
  // Silence blocks, one a second, show when the rebind happened: the check at
  // 3 s saw Discord, so the new client's first second ends at 4 s.
  ASSERT_EQ(pipe.blocks.size(), 5u);
  // Third silence block, stamped at the 3 s check.
  EXPECT_EQ(pipe.blocks[2].at, t0 + 3s);
  EXPECT_EQ(pipe.blocks[3].at, t0 + 4s);
}

// Root 100 is replaced by 200 at 2.5 s. The next check logs 100 as stale and binds the new pid.
TEST_F(DiscordMute, ARestartedDiscordIsBoundAgainUnderItsNewPid) {
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 100, 1}});
  fx.processes->set_processes_from(t0 + 2500ms, {{u"explorer.exe", 1, 0}, {u"discord.exe", 200, 1}});
  run_until(5s);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "process-loopback activate pid=100 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "wasapi process-loopback exclude discord-browser pid=100",
                            "wasapi rebind discord mute (pid 100 stale)",
                            "process-loopback activate pid=200 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "wasapi process-loopback exclude discord-browser pid=200",
                        }));
}

// Roots 10 and 20 both run, and only 21, a child of 20, has a session (30 is not Discord). So 20
// is excluded, and client 10 gets no client of its own.
TEST_F(DiscordMute, OfTwoClientsTheOneWithASessionIsLeftOut) {
  fx.processes->set_processes({{u"explorer.exe", 1, 0},
                               {u"discord.exe", 10, 1},
                               {u"discordcanary.exe", 20, 1},
                               {u"discordcanary.exe", 21, 20}});
  fx.audio->set_endpoints({p::fake::FakeEndpoint{{30}}, p::fake::FakeEndpoint{{21}}});
  run_until(2s);
  const auto clients = fx.audio->clients();
  ASSERT_EQ(clients.size(), 1u) << "the other client stays in the mix";
  EXPECT_EQ(clients[0].excluded_pid, 20u);
}

TEST_F(DiscordMute, AFailedExclusionTriesTheNextRoot) {
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 10, 1}, {u"discordptb.exe", 20, 1}});
  // Only the activation that excludes pid 10 fails, with this scripted HRESULT.
  fx.audio->fail_activation(10, static_cast<p::HResult>(0x80070005u));
  run_until(2s);
  const auto all = messages();
  // The failure is logged with its code, and the next root, 20, is tried and bound.
  EXPECT_EQ(all, (std::vector<std::string>{
                     "process-loopback activate pid=10 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                     "exclude discord pid=10 failed (0x80070005)",
                     "process-loopback activate pid=20 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                     "wasapi process-loopback exclude discord-browser pid=20",
                 }));
}

// Process loopback is switched off in the fake, so every exclusion attempt fails.
TEST_F(DiscordMute, WithoutProcessLoopbackDiscordStaysInTheMix) {
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 10, 1}, {u"vesktop.exe", 20, 1}});
  fx.audio->set_process_loopback(false);
  run_until(2s);
  // The text each failed activation reports.
  const std::string unavailable = "ActivateAudioInterfaceAsync: Not implemented (0x80004001)";
  // Both Discord roots fail, then exclusion of self fails as well. The capture falls back to
  // loopback of the default render device and logs its format.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "process-loopback activate pid=10 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "exclude discord pid=10 failed (" + unavailable + ")",
                            "process-loopback activate pid=20 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "exclude discord pid=20 failed (" + unavailable + ")",
                            "wasapi discord mute: exclude failed, discord still in the mix",
                            "process-loopback activate pid=4242 mode=PROCESS_LOOPBACK_MODE(1) blob=12",
                            "exclude self failed (" + unavailable + ")",
                            "process loopback unavailable; default render device",
                            "wasapi loopback default 48000 Hz 2 ch 32 bit tag=65534",
                        }));
  ASSERT_EQ(fx.audio->clients().size(), 1u);
  // The single client excludes no pid.
  EXPECT_EQ(fx.audio->clients()[0].excluded_pid, std::nullopt) << "the whole default device";
}

TEST_F(DiscordMute, AStaleChoiceWhileExclusionFailsRebindsQuietly) {
  // Leaving Discord out fails; once the found Discord goes, the next bind
  // finds none and waits for it.
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 10, 1}});
  // Discord is gone from 1.5 s on.
  fx.processes->set_processes_from(t0 + 1500ms, {{u"explorer.exe", 1, 0}});
  fx.audio->fail_activation(10, static_cast<p::HResult>(0x80070005u));
  run_until(3s);
  const auto all = messages();
  // Guards the indexing below.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[1], "exclude discord pid=10 failed (0x80070005)");
  EXPECT_EQ(all[2], "wasapi discord mute: exclude failed, discord still in the mix");
  // The waiting line appears once, and no "wasapi rebind" line appears: losing a Discord that was
  // never excluded leads to waiting without a stale-pid message.
  EXPECT_EQ(std::ranges::count(all, std::string("wasapi discord mute on; discord not running, waiting")), 1);
  EXPECT_EQ(std::ranges::count_if(all, [](const std::string& m) { return m.starts_with("wasapi rebind"); }), 0);
}

// With Initialize scripted to fail, the thread ends, and its last line names the call and its
// HRESULT.
TEST_F(DiscordMute, ASetUpFailureEndsTheThreadWithItsText) {
  fx.processes->set_processes({{u"explorer.exe", 1, 0}, {u"discord.exe", 10, 1}});
  fx.audio->script().fail("Initialize", p::WinError::from_hresult(p::hresult::unsupported_format, {}));
  run_until(2s);
  EXPECT_EQ(messages().back(), "wasapi loopback: IAudioClient::Initialize: 0x88890008");
}

}  // namespace
}  // namespace velto::media
