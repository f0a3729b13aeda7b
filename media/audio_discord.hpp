#pragma once
// Leaving the Discord voice client out of the capture: find the Discord
// process tree that plays sound (else the one chosen before, else the first
// one), capture everything but that tree, and check once a second whether
// the choice still holds; choose again when it does not. While no Discord
// runs, the program itself is left out and the capture waits for Discord.
//
// Runs on `velto-wasapi`, between drains; log records use the target
// "velto_media::platform::windows".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/audio_wasapi.hpp"

namespace velto::media {

// One row of a process snapshot.
struct ProcessEntry {
  std::string name;  // the executable's file name, ASCII letters lower-cased
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};
using ProcessList = std::vector<ProcessEntry>;

// Ancestor walks stop after this many steps.
inline constexpr int ancestor_walk_limit = 24;

// The running processes in the system's order; empty when no snapshot can be had.
ProcessList snapshot_processes(platform::ProcessSnapshots& processes);

// True for the Discord clients' executables, whatever the ASCII case, on
// the part after the last slash or backslash.
bool is_discord_exe(std::string_view name);

// The Discord processes whose parent is not a Discord process, in snapshot
// order; the first Discord process when every one has a Discord parent.
std::vector<std::uint32_t> discord_roots(const ProcessList& snapshot);

// The root among `roots` whose tree holds `pid`.
std::optional<std::uint32_t> discord_tree_root(std::uint32_t pid, const std::vector<std::uint32_t>& roots,
                                               const ProcessList& snapshot);

// The processes that own audio sessions on the active output devices, each once.
std::vector<std::uint32_t> audio_session_pids(platform::LoopbackAudio& audio);

// The Discord tree to leave out: the one owning an audio session, else the
// previous choice, else the first root.
std::optional<std::uint32_t> find_discord_pid(const ProcessList& snapshot,
                                              const std::vector<std::uint32_t>& session_pids,
                                              std::optional<std::uint32_t> previous);

// Whether the current binding holds: with `found`, while `pid` is a root or
// still runs under a Discord name; without, while no Discord runs.
bool discord_pid_alive(platform::ProcessSnapshots& processes, bool found, std::uint32_t pid);

// The capture that leaves Discord out; ends without error once the pipe is
// gone, with the error text when a set-up step fails.
std::expected<void, std::string> run_discord_muted_capture(const CaptureServices& services, PcmSink& sink);

}  // namespace velto::media
