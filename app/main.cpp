#include "app/diag.hpp"
#include "app/startup.hpp"

// There is no command line: arguments are ignored.
int main() {
  velto::app::init_logging();
  velto::app::run_startup(velto::app::StartupConfig::current());
  return 0;
}
