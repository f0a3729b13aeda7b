#pragma once
// The program's start before the engine and the window: the start line, and
// the tidying of the program folder after earlier updates and after the
// media runtime of older versions.

#include "app/update/staging.hpp"

namespace velto::base {
class Sleeper;
}

namespace velto::app {

inline constexpr std::string_view kTarget = "velto";

struct StartupConfig {
  update::UpdateSystem system;
  base::Sleeper* sleeper = nullptr;  // the pauses between deletion attempts; null for the real one

  static StartupConfig current();
};

// Writes "Velto 0.6.5 start exe={} cwd={}"; then, unless the program is a
// packaged app, removes the leftovers of earlier updates and of the older
// media runtime and drops a staged update that is not newer. Never fails.
void run_startup(const StartupConfig& config);

}  // namespace velto::app
