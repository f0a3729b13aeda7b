/*
 * Chooses which Discord process tree to leave out of a loopback capture, and keeps the capture
 * bound to that choice. A process snapshot of name, pid and parent pid is taken on each pass.
 * discord_roots finds the tops of the Discord trees. Audio-session owners are matched up to those
 * roots, and find_discord_pid prefers a tree that is playing sound, then the previous choice, then
 * the first root. run_discord_muted_capture activates an exclude-tree loopback for each candidate
 * in turn and runs it until discord_pid_alive reports that the binding no longer holds. With no
 * usable candidate, it captures while leaving out only this program.
 */
#include "media/audio_discord.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velto::media {

namespace {

namespace p = velto::platform;

// Compared after the path part is cut off and without regard to ASCII case, so "Discord.exe"
// matches the first entry.
constexpr std::array<std::string_view, 5> discord_names = {
    "discord.exe", "discordptb.exe", "discordcanary.exe", "discorddevelopment.exe", "vesktop.exe",
};

// Lengths must match, so "discord.exe" and "discord.ex" differ. Only A to Z are folded, and every
// other byte must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A linear search that returns the first row with that pid, or null. A walk of up to
// ancestor_walk_limit steps therefore scans the snapshot that many times.
const ProcessEntry* find_entry(const ProcessList& snapshot, std::uint32_t pid) {
  const auto it = std::ranges::find(snapshot, pid, &ProcessEntry::pid);
  return it == snapshot.end() ? nullptr : &*it;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t pid) {
  return std::ranges::find(list, pid) != list.end();
}

// Walks up from `pid` itself within the walk limits and gives the first
// pid for which `stop_at` holds.
template <typename Pred>
std::optional<std::uint32_t> walk_up(std::uint32_t pid, const ProcessList& snapshot, Pred stop_at) {
  std::uint32_t current = pid;
  // At most 24 rows are tested: `pid` itself and up to 23 of its ancestors. A cycle of parent ids
  // therefore cannot loop forever.
  for (int step = 0; step < ancestor_walk_limit; ++step) {
    const ProcessEntry* entry = find_entry(snapshot, current);
    // A pid missing from the snapshot, such as a process that has already ended, ends the walk
    // with no match.
    if (entry == nullptr) return std::nullopt;
    if (stop_at(*entry)) return current;
    // A parent id of zero, or one equal to the process's own id, would not move the walk, so it
    // ends here.
    if (entry->parent_pid == 0 || entry->parent_pid == current) return std::nullopt;
    current = entry->parent_pid;
  }
  return std::nullopt;
}

// Gives the nearest Discord process among `pid` and its ancestors, counting `pid` itself.
std::optional<std::uint32_t> discord_ancestor(std::uint32_t pid, const ProcessList& snapshot) {
  return walk_up(pid, snapshot, [](const ProcessEntry& e) { return is_discord_exe(e.name); });
}

// The name as the entry holds it: up to the first zero unit, UTF-16 with
// unpaired surrogates replaced, ASCII letters lower-cased.
std::string entry_name(const p::ProcessEntry32W& entry) {
  std::string name;
  const auto& units = entry.exe_file;
  // Stops at the array's end even when no zero unit is present.
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    char32_t cp = units[i];
    // A high surrogate followed by a low one forms one code point: 0xD83D, 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. Both units are consumed.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // This covers a high surrogate at the end or without a following low one, and a stray low
      // surrogate.
      cp = base::kReplacementChar;
    }
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    base::append_utf8(name, cp);
  }
  return name;
}

}  // namespace

ProcessList snapshot_processes(p::ProcessSnapshots& processes) {
  ProcessList list;
  auto snapshot = processes.create_toolhelp32_snapshot(p::th32cs_snapprocess);
  if (!snapshot) return list;
  p::ProcessEntry32W entry;
  // The size field must be set before the first call, as the toolhelp process walk requires.
  entry.size = p::processentry32w_size;
  // The same entry is filled again on each call, so each row is converted and copied out before
  // the next call.
  for (auto got = (*snapshot)->first(entry); got; got = (*snapshot)->next(entry)) {
    list.push_back(ProcessEntry{entry_name(entry), entry.process_id, entry.parent_process_id});
  }
  return list;
}

bool is_discord_exe(std::string_view name) {
  // Both separators are accepted, so a Windows-style or a slash-separated path reduces to the bare
  // file name.
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::ranges::any_of(discord_names, [&](std::string_view d) { return ascii_iequal(name, d); });
}

std::vector<std::uint32_t> discord_roots(const ProcessList& snapshot) {
  std::vector<std::uint32_t> roots;
  const ProcessEntry* first_discord = nullptr;
  for (const auto& entry : snapshot) {
    if (!is_discord_exe(entry.name)) continue;
    if (first_discord == nullptr) first_discord = &entry;
    // A Discord process starts a tree when its parent is missing from the snapshot or is not
    // Discord. For example, launcher(1) → Discord.exe(100) → Discord.exe(200) gives roots {100}.
    const ProcessEntry* parent = find_entry(snapshot, entry.parent_pid);
    if (parent == nullptr || !is_discord_exe(parent->name)) roots.push_back(entry.pid);
  }
  // Every Discord process has a Discord parent (a loop of ids): the first one stands for them.
  if (roots.empty() && first_discord != nullptr) roots.push_back(first_discord->pid);
  return roots;
}

std::optional<std::uint32_t> discord_tree_root(std::uint32_t pid, const std::vector<std::uint32_t>& roots,
                                               const ProcessList& snapshot) {
  std::uint32_t current = pid;
  for (int step = 0; step < ancestor_walk_limit; ++step) {
    // The roots are tested before the snapshot lookup, so `pid` itself counts when it is a root.
    if (contains(roots, current)) return current;
    const ProcessEntry* entry = find_entry(snapshot, current);
    // A missing row, a zero parent or a self-parent ends the walk with no root.
    if (entry == nullptr || entry->parent_pid == 0 || entry->parent_pid == current) return std::nullopt;
    current = entry->parent_pid;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> audio_session_pids(p::LoopbackAudio& audio) {
  std::vector<std::uint32_t> pids;
  auto enumerator = audio.create_device_enumerator();
  if (!enumerator) return pids;
  // An enumerator or device-list failure gives an empty list, which find_discord_pid treats as
  // having no session owners.
  auto devices = (*enumerator)->enum_audio_endpoints(p::DataFlow::Render, p::device_state_active);
  if (!devices) return pids;
  for (const auto& device : *devices) {
    auto sessions = device->session_process_ids();
    if (!sessions) continue;
    for (const auto& pid : *sessions) {
      // Ids that could not be read, zero ids and repeats are skipped, and the first-seen order is
      // kept.
      if (pid && *pid != 0 && !contains(pids, *pid)) pids.push_back(*pid);
    }
  }
  return pids;
}

std::optional<std::uint32_t> find_discord_pid(const ProcessList& snapshot,
                                              const std::vector<std::uint32_t>& session_pids,
                                              std::optional<std::uint32_t> previous) {
  const auto roots = discord_roots(snapshot);
  if (roots.empty()) return std::nullopt;
  for (const std::uint32_t session : session_pids) {
    // The first session, in session_pids order, whose owner is Discord or runs under Discord
    // decides the tree.
    if (!discord_ancestor(session, snapshot)) continue;
    if (auto root = discord_tree_root(session, roots, snapshot)) return root;
  }
  if (previous) {
    // A previous pid that is no longer a root is mapped up to the root of its tree, if it still
    // has one.
    if (contains(roots, *previous)) return previous;
    if (auto root = discord_tree_root(*previous, roots, snapshot)) return root;
  }
  // Not empty here, because the empty case returned at the top.
  return roots.front();
}

bool discord_pid_alive(p::ProcessSnapshots& processes, bool found, std::uint32_t pid) {
  // Each call takes a fresh snapshot, which is why the capture loop calls this at most once per
  // check interval.
  const auto snapshot = snapshot_processes(processes);
  const auto roots = discord_roots(snapshot);
  // Without a binding, the capture holds only while no Discord runs. The first Discord process to
  // appear ends it, so a new choice is made.
  if (!found) return roots.empty();
  // A process that is no longer a root but still runs as Discord keeps the binding.
  return contains(roots, pid) || discord_ancestor(pid, snapshot).has_value();
}

std::expected<void, std::string> run_discord_muted_capture(const CaptureServices& services, PcmSink& sink) {
  auto& audio = *services.audio;
  auto& processes = *services.processes;
  std::optional<std::uint32_t> previous;
  for (;;) {
    const auto snapshot = snapshot_processes(processes);
    const auto sessions = audio_session_pids(audio);
    const auto found = find_discord_pid(snapshot, sessions, previous);
    // Set even when nothing was found, so a vanished choice is not reused. A successful activation
    // below overwrites it.
    previous = found;

    // The chosen root goes first, then every other root in snapshot order, each listed once.
    std::vector<std::uint32_t> candidates;
    if (found) candidates.push_back(*found);
    for (const std::uint32_t root : discord_roots(snapshot)) {
      if (!contains(candidates, root)) candidates.push_back(root);
    }

    bool rebind = false;
    for (const std::uint32_t pid : candidates) {
      auto client = activate_process_loopback(audio, pid);
      // A pid that cannot be activated is skipped in favour of the next candidate.
      if (!client) {
        base::log::warn(wasapi_log_target, "exclude discord pid={} failed ({})", pid, client.error());
        continue;
      }
      // The pid actually bound becomes the preference for the next pass.
      previous = pid;
      base::log::info(wasapi_log_target, "wasapi process-loopback exclude discord-browser pid={}", pid);
      auto started = start_loopback_client(audio, std::move(*client));
      // A start failure after a successful activation ends the whole capture with an error rather
      // than trying the next candidate.
      if (!started) return std::unexpected(started.error());
      const auto end = run_capture_loop(
          *started, sink, WaitMode::Event, [&] { return discord_pid_alive(processes, true, pid); }, *services.clock,
          *services.sleeper);
      // PipeClosed means the reader is gone and the capture ends normally. Any other end is a
      // rebind, which takes a fresh snapshot.
      if (end == LoopEnd::PipeClosed) return {};
      base::log::info(wasapi_log_target, "wasapi rebind discord mute (pid {} stale)", pid);
      rebind = true;
      break;
    }
    if (rebind) continue;

    if (found) {
      base::log::warn(wasapi_log_target, "wasapi discord mute: exclude failed, discord still in the mix");
    } else {
      base::log::info(wasapi_log_target, "wasapi discord mute on; discord not running, waiting");
    }
    const bool found_flag = found.has_value();
    // When `found` is set, `previous` still equals it, because no activation succeeded. Without
    // Discord, the 0 is ignored by discord_pid_alive.
    const std::uint32_t chosen = previous.value_or(0);
    auto end =
        capture_leaving_out_self(services, sink, [&] { return discord_pid_alive(processes, found_flag, chosen); });
    if (!end) return std::unexpected(end.error());
    // A rebind end returns to the top for a new snapshot and a new choice.
    if (*end == LoopEnd::PipeClosed) return {};
  }
}

}  // namespace velto::media
