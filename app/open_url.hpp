#pragma once
// Opening a web page in the user's default browser.

#include <string_view>

namespace velto::app {

// Starts the system's opener with the address as one argument (never through
// a shell) and does not wait for it; failures are silent.
void open_url(std::string_view url);

}  // namespace velto::app
