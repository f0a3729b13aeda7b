#pragma once
// The update check of the thread "velto-upd": fetch the signed manifest, and
// when it names a newer version, download, check, unpack and stage it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/update/staging.hpp"

namespace velto::app::update {

struct CheckConfig {
  UpdateSystem system;
  std::string base_url;                            // the update server's base address
  std::string key_text;                            // the trusted keys
  std::optional<std::filesystem::path> ca_file{};  // test roots; none for the system's
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds archive_timeout{std::chrono::seconds(180)};

  // The running process's: VELTO_UPDATE_URL or the built-in service's web base.
  static CheckConfig current();
};

// VELTO_UPDATE_URL trimmed when set, valid and not blank; else the web base of
// the built-in signaling address.
std::string update_base_url();

// The folder that directly holds "velto.exe": `folder` itself or one of its
// entries, one level deep.
std::optional<std::filesystem::path> find_payload_exe(const UpdateSystem& sys, const std::filesystem::path& folder);

// One check; failures end as "update prefetch: {}".
void run_update_check();
void run_update_check(const CheckConfig& config);

}  // namespace velto::app::update
