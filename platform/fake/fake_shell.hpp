#pragma once
// Fakes of the process facts, the credential store, the sound player and the
// installer entry, for the shell's tests.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "platform/sound.hpp"
#include "platform/uninstall_registry.hpp"

namespace velto::platform::fake {

class FakeProcess final : public Process {
 public:
  std::optional<std::filesystem::path> exe;  // none: the query fails
  std::optional<std::filesystem::path> cwd;
  std::uint32_t pid = 4242;
  std::uint32_t package_answer = appmodel_error_no_package;

  std::expected<std::filesystem::path, std::error_code> exe_path() override;
  std::expected<std::filesystem::path, std::error_code> current_dir() override;
  std::uint32_t id() override { return pid; }
  std::uint32_t get_current_package_full_name() override { return package_answer; }
};

// An in-memory store; `available = false` answers every call with an error,
// as where no secret service runs.
class FakeCredentialStore final : public CredentialStore {
 public:
  std::atomic<bool> available{true};

  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override;
  std::expected<void, std::string> write(std::string_view target, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view target) override;
  std::map<std::string, std::string, std::less<>> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// Records every image; answers `ok`.
class FakeSoundPlayer final : public SoundPlayer {
 public:
  std::atomic<bool> ok{true};
  bool play_sound_memory(std::span<const std::uint8_t> wav) override;
  std::vector<std::vector<std::uint8_t>> played() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> played_;
};

class FakeUninstallRegistry final : public UninstallRegistry {
 public:
  std::map<std::string, std::optional<std::string>, std::less<>> keys;  // key -> DisplayVersion
  bool query_key(std::string_view key) override { return keys.contains(key); }
  void set_display_version(std::string_view key, std::string_view version) override;
};

}  // namespace velto::platform::fake
