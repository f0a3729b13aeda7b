#pragma once
// Swapping a staged update in: the staged files beside the running program,
// the program file itself, the installer entry's version, the new program
// started and this process ended.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/update/staging.hpp"

namespace velto::base {
class Sleeper;
}
namespace velto::platform {
class UninstallRegistry;
}

namespace velto::app::update {

struct ApplyConfig {
  UpdateSystem system;
  std::string key_text;  // the trusted keys the staged manifest is checked with again
  std::shared_ptr<platform::UninstallRegistry> registry;
  base::Sleeper* sleeper = nullptr;  // the 200 ms waits; null for the real one
  // Starts the new program detached; the real one by default.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> relaunch;
  // Ends the process; std::_Exit by default.
  std::function<void(int)> exit;

  static ApplyConfig current();
};

// The click handler of "Atualizar". On success it ends the process through
// the config's exit (at once by default; a caller's exit may return first).
void apply_staged_update();
void apply_staged_update(const ApplyConfig& config);

// Moves one file into place: up to 8 attempts 200 ms apart, copying when the
// two lie on different volumes.
std::expected<void, std::string> place_new_exe(const ApplyConfig& config, const std::filesystem::path& source,
                                               const std::filesystem::path& destination);

// Starts the program without arguments, detached, and does not wait for it.
std::expected<void, std::string> relaunch_exe(const std::filesystem::path& program);

// Writes the staged version (or the running one) into the installer's
// uninstall entry when that entry exists.
void sync_uninstall_display_version(const ApplyConfig& config);

}  // namespace velto::app::update
