/*
 * Answers a test's file system and library questions from maps guarded by one mutex. add_file and
 * add_library fill files_ and libraries_; load_library turns a known library into a numeric
 * handle, and get_proc_address resolves export names through that handle. Each query is recorded
 * in the shared CallScript.
 */
#include "platform/fake/fake_libraries.hpp"

#include <fmt/format.h>

namespace velto::platform::fake {

void FakeLibraries::set_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  executable_ = std::move(path);
}

void FakeLibraries::add_file(const std::filesystem::path& path, FileKind kind) {
  std::lock_guard lock(mutex_);
  files_[path.string()] = kind;
}

void FakeLibraries::add_library(const std::string& file, Exports exports) {
  std::lock_guard lock(mutex_);
  libraries_[file] = std::move(exports);
  // Only a name containing a slash counts as a path and becomes a regular file; a bare name such
  // as "foo" still loads but file_kind reports it missing.
  if (file.find('/') != std::string::npos) files_[file] = FileKind::Regular;
}

void FakeLibraries::set_library_file_names(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  file_names_ = std::move(names);
}

std::optional<std::filesystem::path> FakeLibraries::executable_path() {
  script_->enter("GetModuleFileNameW", "GetModuleFileNameW()");
  std::lock_guard lock(mutex_);
  return executable_;
}

FileKind FakeLibraries::file_kind(const std::filesystem::path& path) {
  script_->enter("GetFileAttributesW", fmt::format("GetFileAttributesW({})", path.string()));
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path.string());
  return it == files_.end() ? FileKind::Missing : it->second;
}

std::vector<std::string> FakeLibraries::library_file_names(std::string_view stem, unsigned major) {
  std::lock_guard lock(mutex_);
  if (file_names_) return *file_names_;
  // The default follows the Linux naming: stem "foo" and major 2 give "libfoo.so.2".
  return {fmt::format("lib{}.so.{}", stem, major)};
}

std::expected<LibraryHandle, WinError> FakeLibraries::load_library(const std::string& file) {
  const auto failure = script_->enter("LoadLibraryW", fmt::format("LoadLibraryW({})", file));
  if (failure) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  if (!libraries_.contains(file)) {
    return std::unexpected(WinError::from_win32(error_mod_not_found, "The specified module could not be found."));
  }
  // Every load appends, even for a file already loaded, so loading one file twice gives handles 1
  // and 2; handle n names loaded_[n - 1].
  loaded_.push_back(file);
  return LibraryHandle{loaded_.size()};
}

void* FakeLibraries::get_proc_address(LibraryHandle library, const char* name) {
  std::string file;
  {
    std::lock_guard lock(mutex_);
    // Handle 0, or one never handed out, returns null without recording a look-up.
    if (library.value == 0 || library.value > loaded_.size()) return nullptr;
    file = loaded_[library.value - 1];
  }
  // The script is entered without the mutex held; the lock is taken again afterwards to read the
  // export table.
  script_->enter("GetProcAddress", fmt::format("GetProcAddress({}, {})", file, name));
  std::lock_guard lock(mutex_);
  const auto& exports = libraries_.at(file);
  const auto it = exports.find(name);
  return it == exports.end() ? nullptr : it->second;
}

}  // namespace velto::platform::fake
