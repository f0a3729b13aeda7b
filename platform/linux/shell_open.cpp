#include "platform/shell_open.hpp"

#include <filesystem>
#include <string>

#include "platform/child_process.hpp"

namespace velto::platform {

namespace {

// The opener at a system location only: a program search could pick a
// planted "xdg-open" from a folder earlier on the search path.
std::filesystem::path xdg_open() {
  for (const char* candidate : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace

void open_with_default_program(std::string_view url_or_path) {
  const auto opener = xdg_open();
  if (opener.empty()) return;
  (void)spawn_detached(opener, {std::string(url_or_path)});
}

}  // namespace velto::platform
