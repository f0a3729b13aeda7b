#include "app/diag.hpp"
#include "app/engine_services.hpp"
#include "app/startup.hpp"
#include "app/window.hpp"
#include "base/log.hpp"
#include "rtc/engine/handle.hpp"

// There is no command line: arguments are ignored.
int main() {
  velto::app::init_logging();
  velto::app::run_startup(velto::app::StartupConfig::current());
  auto engine = velto::rtc::engine::spawn_engine(velto::app::program_engine_services());
  auto ran = velto::app::run_app(std::move(engine.commands), std::move(engine.events));
  if (!ran) {
    velto::base::log::error(velto::app::kTarget, "{}", ran.error());
    return 1;
  }
  // The engine handle goes last: its release stops the engine within 2 s.
  return 0;
}
