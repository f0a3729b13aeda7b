/*
 * Implements the shell fakes' calls. The process queries fail with no_such_file_or_directory when
 * their field is empty. The credential store keeps secrets in a map under a mutex and checks
 * `available` before locking, so every call fails while it is false. The sound player copies each
 * image it is given.
 */
#include "platform/fake/fake_shell.hpp"

namespace velto::platform::fake {

std::expected<std::filesystem::path, std::error_code> FakeProcess::exe_path() {
  if (!exe) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return *exe;
}

std::expected<std::filesystem::path, std::error_code> FakeProcess::current_dir() {
  if (!cwd) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return *cwd;
}

std::expected<std::optional<std::string>, std::string> FakeCredentialStore::read(std::string_view target) {
  if (!available) return std::unexpected(std::string("no secret service"));
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(target);
  // An unknown target is not an error: the result holds an empty optional.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> FakeCredentialStore::write(std::string_view target, std::string_view secret) {
  if (!available) return std::unexpected(std::string("no secret service"));
  std::lock_guard lock(mutex_);
  // Writing an existing target replaces its secret.
  entries_.insert_or_assign(std::string(target), std::string(secret));
  return {};
}

std::expected<void, std::string> FakeCredentialStore::remove(std::string_view target) {
  if (!available) return std::unexpected(std::string("no secret service"));
  std::lock_guard lock(mutex_);
  // Removing a target that is not stored still succeeds.
  if (const auto it = entries_.find(target); it != entries_.end()) entries_.erase(it);
  return {};
}

std::map<std::string, std::string, std::less<>> FakeCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool FakeSoundPlayer::play_sound_memory(std::span<const std::uint8_t> wav) {
  std::lock_guard lock(mutex_);
  // The bytes are copied, so the caller may reuse its buffer; every image is recorded even when ok
  // is false.
  played_.emplace_back(wav.begin(), wav.end());
  return ok;
}

std::vector<std::vector<std::uint8_t>> FakeSoundPlayer::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

void FakeUninstallRegistry::set_display_version(std::string_view key, std::string_view version) {
  // Only keys already present change; a version for an unknown key is dropped, and query_key stays
  // false for it.
  if (const auto it = keys.find(key); it != keys.end()) it->second = std::string(version);
}

}  // namespace velto::platform::fake
