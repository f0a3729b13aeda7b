#pragma once
// A scriptable library loader for tests: a virtual file system of files
// and folders, libraries that "load" from a path or a bare name with a
// table of exports, and the program's own path.
//
// Every load is recorded as "LoadLibraryW(file)" and every look-up as
// "GetProcAddress(file, name)" in `script()`; a planned failure of
// "LoadLibraryW" makes that load fail. A file that is neither a library
// nor added as a file is missing; loading it fails as not found.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/call_script.hpp"
#include "platform/libraries.hpp"

namespace velto::platform::fake {

class FakeLibraries final : public Libraries {
 public:
  using Exports = std::map<std::string, void*, std::less<>>;

  explicit FakeLibraries(std::shared_ptr<CallScript> script = std::make_shared<CallScript>())
      : script_(std::move(script)) {}
  CallScript& script() { return *script_; }

  void set_executable_path(std::optional<std::filesystem::path> path);
  // A file system entry that is no library (a folder, or a file that fails to load).
  void add_file(const std::filesystem::path& path, FileKind kind = FileKind::Regular);
  // A library that loads from `file`; a path is also a regular file.
  void add_library(const std::string& file, Exports exports);
  // The answer of library_file_names (by default as the Linux back end answers).
  void set_library_file_names(std::vector<std::string> names);

  std::optional<std::filesystem::path> executable_path() override;
  FileKind file_kind(const std::filesystem::path& path) override;
  std::vector<std::string> library_file_names(std::string_view stem, unsigned major) override;
  std::expected<LibraryHandle, WinError> load_library(const std::string& file) override;
  void* get_proc_address(LibraryHandle library, const char* name) override;

 private:
  std::shared_ptr<CallScript> script_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> executable_;
  std::map<std::string, FileKind> files_;
  std::map<std::string, Exports> libraries_;
  std::vector<std::string> loaded_;  // handle n names loaded_[n - 1]
  std::optional<std::vector<std::string>> file_names_;
};

}  // namespace velto::platform::fake
