/*
 * Forwards the address to the platform's default-program opener and adds nothing of its own.
 */
#include "app/open_url.hpp"

#include "platform/shell_open.hpp"

namespace velto::app {

void open_url(std::string_view url) { platform::open_with_default_program(url); }

}  // namespace velto::app
