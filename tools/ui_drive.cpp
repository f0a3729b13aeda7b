// velto-ui-drive: clicks through the program's window on an X display, the
// way a person would, at the places the window's own layout gives.
//   velto-ui-drive [--display D] [--wait SECONDS] [--snapshot FILE.ppm] STEP...
// Steps, in order:
//   click:ID     clicks element ID (fails when the window does not show it)
//   click?:ID    clicks ID when the window shows it (the consent dialog)
//   hover:ID     rests the pointer on ID
//   choose:ID=T  opens dropdown ID and picks its entry T
//   away         takes the pointer off the window
//   snap:FILE    writes a picture of the window to FILE (PPM)
// Used by scripts/run to start a share on a machine without a screen.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/window_driver.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: velto-ui-drive [--display D] [--wait SECONDS] [--snapshot FILE.ppm] "
      "click:ID|click?:ID|hover:ID|choose:ID=TEXT|away...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  std::chrono::milliseconds wait{std::chrono::seconds(20)};
  std::string snapshot;
  std::vector<std::string_view> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--display" && i + 1 < argc) {
      display = argv[++i];
    } else if (arg == "--wait" && i + 1 < argc) {
      wait = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--snapshot" && i + 1 < argc) {
      snapshot = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      steps.push_back(arg);
    }
  }
  if (steps.empty()) return usage();

  auto driver = velto::tools::WindowDriver::attach(display, wait);
  if (!driver) {
    std::fprintf(stderr, "velto-ui-drive: %s\n", driver.error().c_str());
    return 1;
  }
  (*driver)->set_wait(wait);
  (*driver)->set_snapshot(snapshot);
  for (const std::string_view step : steps) {
    std::expected<void, std::string> done;
    if (step.starts_with("click?:")) {
      if ((*driver)->shows(step.substr(7))) done = (*driver)->click(step.substr(7));
    } else if (step.starts_with("click:")) {
      done = (*driver)->click(step.substr(6));
    } else if (step.starts_with("hover:")) {
      done = (*driver)->hover(step.substr(6));
    } else if (step.starts_with("choose:") && step.find('=') != std::string_view::npos) {
      const auto rest = step.substr(7);
      const auto eq = rest.find('=');
      done = (*driver)->choose(rest.substr(0, eq), rest.substr(eq + 1));
    } else if (step.starts_with("snap:")) {
      (*driver)->snapshot(std::string(step.substr(5)));
    } else if (step == "away") {
      (*driver)->move_away();
    } else {
      return usage();
    }
    if (!done) {
      std::fprintf(stderr, "velto-ui-drive: %.*s: %s\n", static_cast<int>(step.size()), step.data(),
                   done.error().c_str());
      return 1;
    }
  }
  return 0;
}
