// The window driver when the machine is slow or another program gets in
// the way, against the program itself on a virtual screen: the driver
// starting before the program's window exists, the program stopped the
// moment it shows its window, before its first frame (as a loaded machine
// leaves it), and a press that never reaches the window because another
// program holds the pointer. The clicks must still do what they do for a
// person. No viewer and no signaling server: the share is only asked for,
// then cancelled in the consent dialog.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/window.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/window_driver.hpp"
// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/PID/stat ('T' when stopped).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool wait_stopped(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_state(pid) != 'T') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits for the program's window to be mapped and stops the program at
// once: the map arrives as an event, so the stop lands within a round trip
// of it, long before the first frame (which needs the renderer set up).
bool stop_when_shown(const std::string& display, pid_t pid, std::chrono::seconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    if (XPending(d) == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != MapNotify) continue;
    ::kill(pid, SIGSTOP);
    XClassHint hint{};
    if (XGetClassHint(d, event.xmap.window, &hint) != 0) {
      stopped = hint.res_class != nullptr && std::string_view(hint.res_class) == app::kApplicationId;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (!stopped) ::kill(pid, SIGCONT);
  }
  XCloseDisplay(d);
  return stopped;
}

// Asks for the share and cancels it in the consent dialog.
std::expected<void, std::string> share_and_cancel(tools::WindowDriver& window) {
  if (auto done = window.click("go"); !done) return std::unexpected("go: " + done.error());
  if (!window.shows("consent-cancel")) return std::unexpected("no consent dialog:\n" + window.twin().last().dump());
  if (auto done = window.click("consent-cancel"); !done) return std::unexpected("consent-cancel: " + done.error());
  if (!window.shows("go")) return std::unexpected("no share button:\n" + window.twin().last().dump());
  return {};
}

class SlowWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto error = test::enter_loopback_namespace()) GTEST_SKIP() << "no network namespace: " << *error;
    std::filesystem::create_directories(home_.path() / "config");
    std::filesystem::create_directories(home_.path() / "state");
    // The program and the driver's twin of its view read the same folders.
    config_.emplace("XDG_CONFIG_HOME", (home_.path() / "config").c_str());
    state_.emplace("XDG_STATE_HOME", (home_.path() / "state").c_str());
    xvfb_.emplace("1920x1080x24");
    // The twin lists the screens the program lists.
    display_.emplace("DISPLAY", xvfb_->display().c_str());
  }

  // The program; `stopped`: it stops itself before it starts.
  void start(bool stopped) {
    std::vector<std::string> argv{(test::build_dir() / "app" / "velto").string()};
    if (stopped) argv.insert(argv.begin(), {"/bin/sh", "-c", "kill -STOP $$; exec \"$0\""});
    velto_.emplace(std::move(argv), test::ChildOptions{.env = {"LIBGL_ALWAYS_SOFTWARE=1", "VELTO_TESTSRC=1",
                                                               "VELTO_SIGNAL_URL=http://127.0.0.1:9"},
                                                       .output = home_.path() / "velto.log"});
  }

  std::expected<std::unique_ptr<tools::WindowDriver>, std::string> attach() {
    auto attached = tools::WindowDriver::attach(xvfb_->display(), 120s);
    if (attached) (*attached)->set_wait(120s);
    return attached;
  }

  test::TempDir home_{"velto-driver"};
  std::optional<test::ScopedEnv> config_;
  std::optional<test::ScopedEnv> state_;
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::ScopedEnv> display_;
  std::optional<test::ChildProcess> velto_;
};

TEST_F(SlowWindow, TheDriverWaitsForAWindowThatAppearsAfterItAndDrawsLate) {
  start(/*stopped=*/true);
  ASSERT_TRUE(wait_stopped(velto_->pid(), 30s));
  auto driven = std::async(std::launch::async, [&]() -> std::expected<void, std::string> {
    auto window = attach();
    if (!window) return std::unexpected(window.error());
    return share_and_cancel(**window);
  });

  std::this_thread::sleep_for(500ms);
  ::kill(velto_->pid(), SIGCONT);
  EXPECT_TRUE(stop_when_shown(xvfb_->display(), velto_->pid(), 60s)) << "the program's window did not appear";
  // The driver finds the window shown but not drawn for a while.
  std::this_thread::sleep_for(3s);
  ::kill(velto_->pid(), SIGCONT);

  const auto done = driven.get();
  EXPECT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(velto_->running());
}

TEST_F(SlowWindow, APressAnotherProgramTookIsMadeAgain) {
  start(/*stopped=*/false);
  auto window = attach();
  ASSERT_TRUE(window) << window.error();
  const auto hovered = (*window)->hover("go");
  ASSERT_TRUE(hovered) << hovered.error();

  // Another program holds the pointer (as an open menu of its own does), so
  // that the press goes to it; it lets go a little later.
  std::promise<bool> grabbed;
  std::thread other([display = xvfb_->display(), &grabbed] {
    Display* d = XOpenDisplay(display.c_str());
    const bool held = d != nullptr && XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask | ButtonReleaseMask,
                                                   GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
    if (d != nullptr) XSync(d, False);
    grabbed.set_value(held);
    if (d == nullptr) return;
    std::this_thread::sleep_for(2s);
    XUngrabPointer(d, CurrentTime);
    XCloseDisplay(d);
  });
  const bool held = grabbed.get_future().get();
  const auto done = held ? share_and_cancel(**window) : std::expected<void, std::string>{};
  other.join();
  ASSERT_TRUE(held) << "the pointer could not be grabbed";
  EXPECT_TRUE(done.has_value()) << done.error();
}

// A window of another program on the screen: the picker offers it beside
// the monitors, and the driver's twin must offer what the program does.
TEST_F(SlowWindow, AnotherProgramsWindowIsChosenInThePicker) {
  Display* d = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(d, nullptr);
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 600, 200, 640, 400, 0, 0, 0x336699);
  XStoreName(d, other, "Planilha de teste");
  const long pid = ::getpid();
  XChangeProperty(d, other, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, other);
  XSync(d, False);

  start(/*stopped=*/false);
  auto window = attach();
  ASSERT_TRUE(window) << window.error();
  const auto chosen = (*window)->choose("screen", "Planilha de teste");
  EXPECT_TRUE(chosen.has_value()) << chosen.error() << "\n" << (*window)->twin().last().dump();
  EXPECT_TRUE((*window)->twin().last().has_text("Planilha de teste")) << (*window)->twin().last().dump();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace velto
