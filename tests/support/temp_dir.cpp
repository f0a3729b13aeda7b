/*
 * Creates and removes the per-test temporary folder, and finds the source and build folders from
 * environment variables, with fallbacks.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velto::test {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters of the pattern in place and creates the folder, which is
  // why pattern must be a writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("VELTO_SOURCE_DIR")) return dir;
  return std::filesystem::current_path();
}

std::filesystem::path build_dir() {
  if (const char* dir = std::getenv("VELTO_BUILD_DIR")) return dir;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // For example, build/tests/core_tests gives build. When the link cannot be read, the working
  // folder is used.
  return ec ? std::filesystem::current_path() : exe.parent_path().parent_path();
}

}  // namespace velto::test
