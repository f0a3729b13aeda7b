/*
 * Opens the program's undecorated window with GLFW, an OpenGL 3.0 context and the ImGui backends,
 * then hosts the view inside it. open_main_window builds these in a fixed order and stores the
 * MainWindow as GLFW's user pointer, through which every input callback reaches Impl. The
 * callbacks only mark input, handle quit keys and move the window by hand. turn sleeps until
 * input, an executor deadline or a post arrives, runs ready work and draws while frames are owed.
 * The destructor drops the view first and ends GLFW last.
 */
#include "app/window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>

#include "app/fonts.hpp"
#include "app/quit.hpp"
#include "app/theme.hpp"
#include "app/ui/kit/context.hpp"
#include "app/ui/kit/theme.hpp"
#include "base/log.hpp"

namespace velto::app {

namespace {

// GLFW reports errors through a callback; the launch turns the last one
// into its error text.
thread_local std::string g_last_glfw_error;

void on_glfw_error(int code, const char* text) {
  // A null text is kept as empty, so last_glfw_error falls back to its stock reason.
  g_last_glfw_error = text != nullptr ? text : "";
  base::log::debug(ui::kTarget, "glfw error {}: {}", code, g_last_glfw_error);
}

std::string last_glfw_error() {
  return g_last_glfw_error.empty() ? std::string("the window system gave no reason") : g_last_glfw_error;
}

bool matches(const Keystroke& k, int key, int mods) {
  // Only A–Z and 0–9 map to a character, and every modifier must match exactly: Ctrl with Q
  // matches a keystroke of 'q' with only ctrl set, while Ctrl+Shift+Q does not.
  char c = 0;
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) c = static_cast<char>('a' + (key - GLFW_KEY_A));
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) c = static_cast<char>('0' + (key - GLFW_KEY_0));
  return c == k.key && k.ctrl == ((mods & GLFW_MOD_CONTROL) != 0) && k.cmd == ((mods & GLFW_MOD_SUPER) != 0) &&
         k.alt == ((mods & GLFW_MOD_ALT) != 0) && k.shift == ((mods & GLFW_MOD_SHIFT) != 0);
}

}  // namespace

Point centred_origin(std::optional<Point> display_origin, Point display_size) {
  // Integer halves: a 1920 × 1080 display at (0, 0) gives (960 - 195, 540 - 185) = (765, 355).
  if (!display_origin) return {0, 0};
  return {display_origin->x + display_size.x / 2 - kWindowWidth / 2,
          display_origin->y + display_size.y / 2 - kWindowHeight / 2};
}

struct MainWindow::Impl {
  GLFWwindow* window = nullptr;
  std::unique_ptr<ui::kit::Context> kit;
  ui::kit::UiExecutor executor{base::system_clock()};
  ui::kit::ThreadPoolBackground background;
  ui::kit::Recorder* recorder = nullptr;
  std::vector<Keystroke> quit_keys;
  // Set by every callback; turn reads and clears it to owe redraws.
  bool input_seen = false;
  // True from start_move until the left button is found released; grab_x and grab_y hold the
  // pointer's window position at the start.
  bool dragging = false;
  double grab_x = 0;
  double grab_y = 0;
  // The first frame's dt is measured from Impl's creation.
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
  // The destructor shuts the ImGui backends down only when this is set.
  bool backends = false;

  // Valid only once open_main_window has stored the MainWindow as the window's user pointer.
  static Impl& of(GLFWwindow* w) { return *static_cast<MainWindow*>(glfwGetWindowUserPointer(w))->impl_; }
};

MainWindow::MainWindow() : impl_(std::make_unique<Impl>()) {}

MainWindow::~MainWindow() {
  // The view first: it sends the presence thread its shut-down.
  host_.reset();
  if (impl_->backends) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  impl_->kit.reset();
  if (impl_->window != nullptr) glfwDestroyWindow(impl_->window);
  // Also reached when opening fails after MainWindow exists, with no window and no backends;
  // glfwTerminate still pairs with the glfwInit that succeeded.
  glfwTerminate();
}

std::expected<std::unique_ptr<MainWindow>, std::string> open_main_window(rtc::engine::CommandSender commands,
                                                                         rtc::engine::EventReceiver events,
                                                                         WindowOptions options) {
  // Installed before glfwInit so that an init failure's reason is captured.
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() != GLFW_TRUE) return std::unexpected("open window: " + last_glfw_error());
  std::unique_ptr<MainWindow> self(new MainWindow());
  MainWindow::Impl& impl = *self->impl_;
  impl.recorder = options.recorder;

  // The kit's dark theme, then the program's look over it.
  ui::kit::set_theme_mode(ui::kit::ThemeMode::Dark);
  apply_theme_overrides(ui::kit::theme());

  for (auto text : kQuitKeys) {
    // Entries of kQuitKeys that fail to parse are skipped.
    if (auto k = Keystroke::parse(text)) impl.quit_keys.push_back(*k);
  }

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once it stands where it belongs
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);  // the view draws its own title bar
  glfwWindowHint(GLFW_FOCUSED, GLFW_TRUE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
  // A 3.0 context, matching the "#version 130" shaders given to the OpenGL backend.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kApplicationId);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kApplicationId);
  impl.window = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
  if (impl.window == nullptr) return std::unexpected("open window: " + last_glfw_error());
  glfwSetWindowUserPointer(impl.window, self.get());
  // Equal minimum and maximum pin the window at its fixed size.
  glfwSetWindowSizeLimits(impl.window, kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight);
  std::optional<Point> origin;
  Point size{};
  if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(primary)) {
      Point at{};
      glfwGetMonitorPos(primary, &at.x, &at.y);
      origin = at;
      size = {mode->width, mode->height};
    }
  }
  const Point corner = centred_origin(origin, size);
  glfwSetWindowPos(impl.window, corner.x, corner.y);
  // Current before the kit and ImGui's OpenGL backend are set up; swap interval 1 waits for
  // vertical sync.
  glfwMakeContextCurrent(impl.window);
  glfwSwapInterval(1);

  impl.kit = std::make_unique<ui::kit::Context>(departure_mono_otf());

  // Ours first: ImGui's callbacks call the ones installed before them.
  glfwSetCursorPosCallback(impl.window, [](GLFWwindow* w, double x, double y) {
    MainWindow::Impl& i = MainWindow::Impl::of(w);
    i.input_seen = true;
    if (!i.dragging) return;
    // A release that happened outside the window ends the drag at the next motion.
    if (glfwGetMouseButton(w, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      i.dragging = false;
      return;
    }
    int wx = 0, wy = 0;
    glfwGetWindowPos(w, &wx, &wy);
    // Cursor positions are window-relative, so moving by the offset from the grab point keeps the
    // pointer on the same spot: grab (10, 5) and cursor (14, 5) move the window 4 to the right.
    glfwSetWindowPos(w, wx + static_cast<int>(x - i.grab_x), wy + static_cast<int>(y - i.grab_y));
  });
  glfwSetMouseButtonCallback(impl.window, [](GLFWwindow* w, int button, int action, int) {
    MainWindow::Impl& i = MainWindow::Impl::of(w);
    i.input_seen = true;
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE) i.dragging = false;
  });
  glfwSetKeyCallback(impl.window, [](GLFWwindow* w, int key, int, int action, int mods) {
    MainWindow::Impl& i = MainWindow::Impl::of(w);
    i.input_seen = true;
    // Repeats and releases don't count as presses.
    if (action != GLFW_PRESS) return;
    for (const Keystroke& k : i.quit_keys) {
      // Quit: nothing asked, nothing saved; the main loop ends.
      if (matches(k, key, mods)) glfwSetWindowShouldClose(w, GLFW_TRUE);
    }
  });
  glfwSetCharCallback(impl.window, [](GLFWwindow* w, unsigned int) { MainWindow::Impl::of(w).input_seen = true; });
  glfwSetScrollCallback(impl.window, [](GLFWwindow* w, double, double) { MainWindow::Impl::of(w).input_seen = true; });
  glfwSetCursorEnterCallback(impl.window, [](GLFWwindow* w, int) { MainWindow::Impl::of(w).input_seen = true; });
  glfwSetWindowFocusCallback(impl.window, [](GLFWwindow* w, int) { MainWindow::Impl::of(w).input_seen = true; });
  glfwSetWindowRefreshCallback(impl.window, [](GLFWwindow* w) { MainWindow::Impl::of(w).input_seen = true; });
  ImGui_ImplGlfw_InitForOpenGL(impl.window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  impl.backends = true;

  // A post from another thread wakes glfwWaitEventsTimeout through an empty event.
  impl.executor.set_wake([] { glfwPostEmptyEvent(); });
  ui::HostServices services = options.services ? options.services() : ui::system_services();
  // Built last, once the executor, the background pool and the window controls exist.
  self->host_ = ui::Host::create(std::move(commands), std::move(events),
                                 ui::HostContext{self.get(), &impl.executor, &impl.background}, std::move(services));

  glfwShowWindow(impl.window);
  // Brought to the front even when another program is active.
  glfwFocusWindow(impl.window);
  return self;
}

bool MainWindow::turn(std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  double timeout = std::chrono::duration<double>(limit).count();
  // The wait is the limit cut short by the next timer: a limit of 1 h with a deadline 0.25 s away
  // waits 0.25 s, and an overdue deadline clamps to 0.
  if (auto deadline = impl.executor.next_deadline()) {
    const double until = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
    timeout = std::clamp(until, 0.0, timeout);
  }
  // Owed frames, posted work or a zero timeout must not block, so events are only polled.
  if (frames_due_ > 0 || impl.executor.has_posted() || timeout <= 0) {
    glfwPollEvents();
  } else {
    glfwWaitEventsTimeout(timeout);
  }
  impl.executor.run_ready();
  if (impl.input_seen) {
    impl.input_seen = false;
    // Hover and press states settle one frame after the input.
    frames_due_ = std::max(frames_due_, 2);
  }
  // One frame per turn; further owed frames come on later turns without waiting.
  if (frames_due_ > 0) {
    --frames_due_;
    draw(false);
  }
  return glfwWindowShouldClose(impl.window) == GLFW_FALSE;
}

void MainWindow::run() {
  // The hour is only a cap; timers, posts and input wake it sooner.
  while (turn(std::chrono::hours(1))) {
  }
}

void MainWindow::draw(bool capture) {
  Impl& impl = *impl_;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  int w = 0, h = 0;
  // The view is laid out in window size, while the viewport and capture use framebuffer pixels,
  // which may differ on scaled displays.
  glfwGetWindowSize(impl.window, &w, &h);
  const auto now = std::chrono::steady_clock::now();
  const float dt = std::chrono::duration<float>(now - impl.last_frame).count();
  impl.last_frame = now;
  ui::draw_frame(*host_, *impl.kit, {static_cast<float>(w), static_cast<float>(h)}, dt, impl.recorder);

  int fw = 0, fh = 0;
  glfwGetFramebufferSize(impl.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(0x16 / 255.0f, 0x16 / 255.0f, 0x16 / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (capture) {
    captured_.assign(static_cast<std::size_t>(fw) * fh * 4, 0);
    // Alignment 1 keeps rows packed at exactly width × 4 bytes, matching the buffer's size.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, captured_.data());
    // OpenGL's rows start at the bottom.
    const std::size_t row = static_cast<std::size_t>(fw) * 4;
    // Swaps row y with fh - 1 - y: with fh = 4, rows 0 and 3, then 1 and 2; an odd height's middle
    // row stays put.
    for (int y = 0; y < fh / 2; ++y) {
      std::swap_ranges(captured_.begin() + y * row, captured_.begin() + (y + 1) * row,
                       captured_.begin() + (fh - 1 - y) * row);
    }
  }
  // The capture above is read before this swap, while the frame is still in the back buffer.
  glfwSwapBuffers(impl.window);
  ++frames_drawn_;
}

std::vector<std::uint8_t> MainWindow::screenshot(int& width, int& height) {
  draw(true);
  glfwGetFramebufferSize(impl_->window, &width, &height);
  // Moves the pixels out; the next capture refills captured_ from scratch.
  return std::move(captured_);
}

Point MainWindow::position() const {
  Point p;
  glfwGetWindowPos(impl_->window, &p.x, &p.y);
  return p;
}

void MainWindow::write_clipboard(const std::string& text) { glfwSetClipboardString(impl_->window, text.c_str()); }

void MainWindow::start_move() {
  // Without a window manager's move, the window follows the pointer itself
  // until the left button is released.
  if (glfwGetMouseButton(impl_->window, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
  impl_->dragging = true;
  glfwGetCursorPos(impl_->window, &impl_->grab_x, &impl_->grab_y);
}

void MainWindow::minimize() { glfwIconifyWindow(impl_->window); }

// Only raises the close flag; turn returns false at the end of the turn that sees it.
void MainWindow::close() { glfwSetWindowShouldClose(impl_->window, GLFW_TRUE); }

std::expected<void, std::string> run_app(rtc::engine::CommandSender commands, rtc::engine::EventReceiver events) {
  auto window = open_main_window(std::move(commands), std::move(events));
  if (!window) return std::unexpected(window.error());
  (*window)->run();
  // The window, and the view with it, is destroyed as run_app returns.
  return {};
}

}  // namespace velto::app
