/*
 * Installs a staged update in place: it verifies the staged files against the signed manifest
 * again, moves each payload file except the program beside the running program, with any earlier
 * file renamed to "<name>.old", and swaps the running program last. Every placement is recorded,
 * and a failing step rolls back all recorded placements, newest first. After the swap it writes
 * the list of placed files, updates the uninstall entry's version, starts the new program and ends
 * the process. apply_staged_update is the entry point: an atomic flag lets one run at a time, and
 * it goes on only if the staging mutex can be taken without waiting. File access, waits, relaunch
 * and exit all go through ApplyConfig, so each can be replaced.
 */
#include "app/update/apply.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "app/update/manifest.hpp"
#include "app/update/verify.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/deployment.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/uninstall_registry.hpp"

namespace velto::app::update {

namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// Each bound allows 8 tries with a 200 ms pause after each failure, about 1.6 s per file or per
// restore.
constexpr int kPlaceAttempts = 8;
constexpr int kRollbackRounds = 8;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

// Process-wide guard that apply_staged_update sets for the length of one run.
std::atomic<bool> applying{false};

std::string sys_text(const std::error_code& ec) { return platform::error_text(ec); }

base::Sleeper& sleeper_of(const ApplyConfig& config) {
  return config.sleeper ? *config.sleeper : base::system_sleeper();
}

bool exists(platform::Files& files, const fs::path& path) {
  const auto kind = files.kind(path, false);
  // If the kind cannot be read, the path is treated as present, so callers move it aside rather
  // than assume the name is free.
  return !kind || *kind != FileKind::Missing;  // a path we cannot read counts as there
}

// Makes "<x>.old" free for a file about to be moved aside.
std::expected<void, std::string> free_old_name(platform::Files& files, const fs::path& x) {
  // If "<x>.old" exists it is deleted; if it is still there (held open, say), it is renamed to
  // "<x>.old.bak" after any earlier .bak is removed. Only that last rename can fail the call.
  const auto old = path_with_suffix(x, ".old");
  if (!exists(files, old)) return {};
  (void)files.remove_file(old);
  if (!exists(files, old)) return {};
  const auto bak = path_with_suffix(x, ".old.bak");
  (void)files.remove_file(bak);
  if (auto r = files.rename(old, bak); !r) {
    return std::unexpected(fmt::format("could not free {}: {}", old.string(), sys_text(r.error())));
  }
  return {};
}

// One file the apply has touched, to be undone when a later step fails.
struct Placement {
  fs::path source;       // in the payload
  fs::path destination;  // beside the program
  bool aside = false;    // the earlier file waits at "<destination>.old"
  bool placed = false;   // the new file stands at destination
};

// Puts the earlier file back from its aside copy, retrying while the name is held.
void restore_aside(const ApplyConfig& config, const fs::path& destination) {
  auto& files = *config.system.files;
  const auto old = path_with_suffix(destination, ".old");
  for (int round = 0; round < kRollbackRounds; ++round) {
    if (exists(files, destination)) return;
    if (files.rename(old, destination)) return;
    sleeper_of(config).sleep_for(kRetryPause);
  }
  base::log::error(kTarget, "rollback failed; restore {} to {} manually", old.string(), destination.string());
}

// Undoes every placement, newest first: the new file goes back to the payload
// (so that a later click can try again) and the earlier one back to its name.
void roll_back(const ApplyConfig& config, std::vector<Placement>& done) {
  auto& files = *config.system.files;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->placed) {
      if (!files.create_dirs(it->source.parent_path()) || !files.rename(it->destination, it->source)) {
        if (!files.remove_file(it->destination)) {
          if (it->aside) {
            base::log::error(kTarget, "rollback failed; restore {} to {} manually",
                             path_with_suffix(it->destination, ".old").string(), it->destination.string());
          }
          continue;
        }
      }
    }
    if (it->aside) restore_aside(config, it->destination);
  }
  done.clear();
}

void write_payload_record(platform::Files& files, const fs::path& folder, const std::vector<fs::path>& listed) {
  // One relative path per line in '/' form; a failed write is ignored.
  std::string record;
  for (const auto& relative : listed) record += relative.generic_string() + "\n";
  (void)files.write_file(folder / kPayloadRecordName,
                         std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
}

std::expected<void, std::string> apply(const ApplyConfig& config) {
  const auto& sys = config.system;
  auto& files = *sys.files;
  const auto version = read_staged_version(sys).value_or("");
  base::log::info(kTarget, "installing {}", version);

  // The staging folder is the user's to write: take nothing from it that no
  // longer traces back to the signed manifest.
  if (auto verified = verify_staged_update(sys, config.key_text); !verified) {
    clear_staging(sys);
    return std::unexpected(fmt::format("staged update refused: {}", verified.error()));
  }

  auto exe = sys.process->exe_path();
  if (!exe) return std::unexpected(sys_text(exe.error()));
  const auto folder = exe->parent_path();
  if (folder.empty()) return std::unexpected(std::string("exe has no parent dir"));
  const auto payload = payload_dir(sys);
  if (!payload) return std::unexpected(std::string("no staged payload"));
  if (files.kind(*payload / kExeName, true) != FileKind::File) {
    return std::unexpected(std::string("staged velto.exe missing"));
  }
  auto listed = list_payload_files(sys, *payload, *payload);
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::vector<Placement> done;
  // Rolls back whatever done holds at the moment of the failure, then returns the message.
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    roll_back(config, done);
    return std::unexpected(std::move(text));
  };

  for (const auto& relative : *listed) {
    // The program file is skipped here and swapped last, so a failure on any other file leaves the
    // running program in place.
    if (relative == fs::path(kExeName)) continue;
    Placement p{*payload / relative, folder / relative};
    if (auto r = files.create_dirs(p.destination.parent_path()); !r) return fail(sys_text(r.error()));
    if (exists(files, p.destination)) {
      // Renamed aside, never deleted: a later failure puts it back.
      if (auto r = free_old_name(files, p.destination); !r) return fail(std::move(r.error()));
      if (auto r = files.rename(p.destination, path_with_suffix(p.destination, ".old")); !r) {
        return fail(fmt::format("rename {} aside: {}", p.destination.string(), sys_text(r.error())));
      }
      p.aside = true;
    }
    // Recorded before placing, so a failed placement still gets its aside copy restored.
    done.push_back(p);
    if (auto r = place_new_exe(config, p.source, p.destination); !r) return fail(std::move(r.error()));
    done.back().placed = true;
  }

  const auto old_exe = path_with_suffix(*exe, ".old");
  if (auto r = free_old_name(files, *exe); !r) return fail(std::move(r.error()));
  if (auto r = files.rename(*exe, old_exe); !r) {
    return fail(fmt::format("rename running exe aside: {}", sys_text(r.error())));
  }
  // Marked aside but not placed: if the new program cannot be placed, roll_back renames the old
  // one back.
  done.push_back(Placement{*payload / kExeName, *exe, true, false});
  if (auto r = place_new_exe(config, *payload / kExeName, *exe); !r) return fail(std::move(r.error()));
  done.back().placed = true;
  (void)files.make_executable(*exe);
  base::log::info(kTarget, "swapped {} into place; {} until next start", exe->string(), old_exe.string());

  write_payload_record(files, folder, *listed);
  sync_uninstall_display_version(config);
  const auto relaunch = config.relaunch ? config.relaunch : relaunch_exe;
  // A failed relaunch rolls back every placement, the program file included.
  if (auto r = relaunch(*exe); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

ApplyConfig ApplyConfig::current() {
  // Field order: system, keys, registry, sleeper, relaunch, exit; the exit calls std::_Exit with
  // the code it is given.
  return ApplyConfig{UpdateSystem::current(), update_key_text(), platform::system_uninstall_registry(),
                     &base::system_sleeper(), relaunch_exe,      [](int code) { std::_Exit(code); }};
}

std::expected<void, std::string> place_new_exe(const ApplyConfig& config, const fs::path& source,
                                               const fs::path& destination) {
  auto& files = *config.system.files;
  std::string text;
  // Each attempt renames; across volumes it copies to "<destination>.new", renames that into place
  // and deletes the source. Other errors are retried as they are, and after 8 failures the last
  // error text is returned.
  for (int attempt = 1; attempt <= kPlaceAttempts; ++attempt) {
    const auto moved = files.rename(source, destination);
    if (moved) return {};
    if (moved.error() == std::errc::cross_device_link) {
      const auto copy = path_with_suffix(destination, ".new");
      (void)files.remove_file(copy);
      if (auto c = files.copy_file(source, copy); !c) {
        text = fmt::format("copy: {}", sys_text(c.error()));
      } else if (auto r = files.rename(copy, destination); r) {
        (void)files.remove_file(source);
        return {};
      } else {
        (void)files.remove_file(copy);
        text = fmt::format("rename copy into place: {}", sys_text(r.error()));
      }
    } else {
      text = fmt::format("rename onto dest: {}", sys_text(moved.error()));
    }
    base::log::warn(kTarget, "place new ({}/{}): {}", attempt, kPlaceAttempts, text);
    // The pause also follows the last failed attempt.
    sleeper_of(config).sleep_for(kRetryPause);
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> relaunch_exe(const fs::path& program) {
  if (auto r = platform::spawn_detached(program, {}); !r) return std::unexpected(sys_text(r.error()));
  return {};
}

void sync_uninstall_display_version(const ApplyConfig& config) {
  // Does nothing without a registry or when the installer's entry is absent.
  if (!config.registry) return;
  const auto key = fmt::format("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}_is1",
                               core::deployment::kInstallerAppId);
  if (!config.registry->query_key(key)) return;
  // An unreadable staged version falls back to the running version.
  const auto version = read_staged_version(config.system).value_or(std::string(kRunningVersion));
  config.registry->set_display_version(key, version);
}

void apply_staged_update(const ApplyConfig& config) {
  // Only an unpackaged install updates itself this way.
  if (!is_unpackaged(*config.system.process)) return;
  // exchange returns the old value, so a second caller sees true and leaves; Clear resets the flag
  // on every return.
  if (applying.exchange(true)) return;  // a second click while one runs
  struct Clear {
    ~Clear() { applying.store(false); }
  } clear;
  // The update thread may be refilling the folder: never wait for it here
  // on the window's thread.
  std::unique_lock lock(staging_mutex(), std::try_to_lock);
  if (!lock) {
    base::log::warn(kTarget, "update apply failed: {}", "update staging in use");
    return;
  }
  // Checked while the lock is held, so the staged files cannot change between this check and the
  // apply.
  if (!staged_update_is_newer(config.system)) return;
  if (auto r = apply(config); !r) {
    base::log::warn(kTarget, "update apply failed: {}", r.error());
    return;
  }
  // The process ends only after a successful apply; every failure returns and leaves it running.
  if (config.exit) {
    config.exit(0);
  } else {
    std::_Exit(0);  // at once: no clean-up, no thread joined
  }
}

void apply_staged_update() { apply_staged_update(ApplyConfig::current()); }

}  // namespace velto::app::update
