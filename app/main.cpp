#include <filesystem>
#include <system_error>

#include "app/diag.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace {

constexpr std::string_view kTarget = "velto";

std::optional<std::string> current_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

std::optional<std::string> current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

}  // namespace

int main() {
  velto::app::init_logging();
  velto::base::log::info(kTarget, "Velto {} start exe={} cwd={}", VELTO_VERSION,
                         velto::base::debug_optional_quoted(current_exe()),
                         velto::base::debug_optional_quoted(current_dir()));
  return 0;
}
