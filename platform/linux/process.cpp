/*
 * Reports the running process's own facts on Linux: the executable path from the /proc/self/exe
 * link, the working directory, the process id, and a package query that always answers that there
 * is no package. One instance, made on first use, serves every caller.
 */
#include "platform/process.hpp"

#include <unistd.h>

namespace velto::platform {

namespace {

class LinuxProcess final : public Process {
 public:
  // Filesystem errors come back as their error code instead of being thrown.
  std::expected<std::filesystem::path, std::error_code> exe_path() override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return exe;
  }
  std::expected<std::filesystem::path, std::error_code> current_dir() override {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec);
    return cwd;
  }
  std::uint32_t id() override { return static_cast<std::uint32_t>(::getpid()); }
  // Linux has no package identity.
  std::uint32_t get_current_package_full_name() override { return appmodel_error_no_package; }
};

}  // namespace

std::shared_ptr<Process> system_process() {
  static const auto process = std::make_shared<LinuxProcess>();
  return process;
}

}  // namespace velto::platform
