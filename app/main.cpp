#include <cstdio>
#include <cstdlib>

#include "app/diag.hpp"
#include "app/engine_services.hpp"
#include "app/startup.hpp"
#include "app/window.hpp"
#include "base/log.hpp"
#include "platform/heap.hpp"
#include "rtc/engine/handle.hpp"

namespace {

// The threads that are not joined (the update check, presence, sound
// effects, uploads, an engine that did not stop in time) end with the
// process: it ends without running the static destructors they may still use.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

// There is no command line: arguments are ignored.
int main() {
  // A share frees tens of megabytes as it ends, much of it at the top of the
  // heaps of the threads that used it: handed back at once, not kept for a
  // share that may never come.
  velto::platform::map_large_blocks_apart(velto::platform::kLargeBlock);
  velto::app::init_logging();
  velto::app::run_startup(velto::app::StartupConfig::current());
  int code = 0;
  {
    auto engine = velto::rtc::engine::spawn_engine(velto::app::program_engine_services());
    auto ran = velto::app::run_app(std::move(engine.commands), std::move(engine.events));
    if (!ran) {
      velto::base::log::error(velto::app::kTarget, "{}", ran.error());
      code = 1;
    }
    // The engine handle goes here: its release stops the engine within 2 s.
  }
  end_process(code);
}
