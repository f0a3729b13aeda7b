#pragma once
// What the running process knows of itself: its program file, its working
// folder, its id, and whether it runs as a packaged app.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace velto::platform {

// APPMODEL_ERROR_NO_PACKAGE: the process has no package identity.
inline constexpr std::uint32_t appmodel_error_no_package = 15700;
// ERROR_INSUFFICIENT_BUFFER: what a packaged process answers to a zero length.
inline constexpr std::uint32_t error_insufficient_buffer = 122;

class Process {
 public:
  virtual ~Process() = default;
  virtual std::expected<std::filesystem::path, std::error_code> exe_path() = 0;
  virtual std::expected<std::filesystem::path, std::error_code> current_dir() = 0;
  virtual std::uint32_t id() = 0;
  // GetCurrentPackageFullName asked with a zero length and no buffer: the
  // system's answer code.
  virtual std::uint32_t get_current_package_full_name() = 0;
};

std::shared_ptr<Process> system_process();

}  // namespace velto::platform
