#pragma once
// The launch of the program's window: the kit and its theme, the embedded
// font, the quit keys, and the one main window (390 × 370, no system frame)
// whose content is the host view. The loop sleeps until input arrives, the
// next timer of the view is due or another thread posts, and draws only
// when something changed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/kit/recorder.hpp"
#include "app/ui/mod.hpp"
#include "rtc/engine/commands.hpp"

namespace velto::app {

inline constexpr int kWindowWidth = 390;
inline constexpr int kWindowHeight = 370;
inline constexpr const char* kWindowTitle = "Velto";
inline constexpr const char* kApplicationId = "app.velto.desktop";

// The window's top-left corner on a primary display at `display_origin`
// of `display_size`: centred; (0, 0) without a primary display.
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point centred_origin(std::optional<Point> display_origin, Point display_size);

struct WindowOptions {
  // Every frame's elements go here when set (tests).
  ui::kit::Recorder* recorder = nullptr;
  // The view's services; the system's when empty.
  std::function<ui::HostServices()> services{};
};

class MainWindow;

// What MainWindow::open needs of the window system, made once per process.
// Opens the main window with the view built on the two channel ends. Fails
// with "open window: {reason}".
std::expected<std::unique_ptr<MainWindow>, std::string> open_main_window(rtc::engine::CommandSender commands,
                                                                         rtc::engine::EventReceiver events,
                                                                         WindowOptions options = {});

class MainWindow final : public ui::WindowControls {
 public:
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Runs until the user quits or closes the window.
  void run();
  // One turn of the loop: waits at most `limit` for input, a timer or a
  // post, runs what is due and draws when needed. False once the window
  // is to close.
  bool turn(std::chrono::milliseconds limit);

  // Draws a frame now and returns its pixels: RGBA, rows from the top.
  std::vector<std::uint8_t> screenshot(int& width, int& height);
  // The window's top-left corner on the screen.
  Point position() const;
  std::uint64_t frames_drawn() const { return frames_drawn_; }
  ui::Host& host() { return *host_; }

  // WindowControls
  void request_repaint() override { frames_due_ = std::max(frames_due_, 2); }
  void write_clipboard(const std::string& text) override;
  void start_move() override;
  void minimize() override;
  void close() override;

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<MainWindow>, std::string> open_main_window(rtc::engine::CommandSender,
                                                                                  rtc::engine::EventReceiver,
                                                                                  WindowOptions);
  MainWindow();
  void draw(bool capture);

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<ui::Host> host_;
  int frames_due_ = 2;
  std::uint64_t frames_drawn_ = 0;
  std::vector<std::uint8_t> captured_;
};

// The launch as main calls it: opens the window and runs it until the user
// quits. The view is dropped before it returns.
std::expected<void, std::string> run_app(rtc::engine::CommandSender commands, rtc::engine::EventReceiver events);

}  // namespace velto::app
