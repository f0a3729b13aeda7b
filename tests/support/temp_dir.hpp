#pragma once
// A fresh folder under the system's temporary folder, removed with its contents at the end of its scope.

#include <filesystem>
#include <string_view>

namespace velto::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velto-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The repository's root folder, from VELTO_SOURCE_DIR (set by CTest) or the working folder.
std::filesystem::path source_dir();
// The build folder: VELTO_BUILD_DIR, else the folder above the test
// program's own (build/tests/<module>_tests).
std::filesystem::path build_dir();

}  // namespace velto::test
