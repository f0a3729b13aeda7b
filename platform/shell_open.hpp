#pragma once
// Opening a web address or a folder with the user's default program:
// xdg-open on Linux, started by its absolute path with the address as one
// argument (never through a shell), not waited for, and reaped.

#include <string_view>

namespace velto::platform {

// Failures are silent.
void open_with_default_program(std::string_view url_or_path);

}  // namespace velto::platform
