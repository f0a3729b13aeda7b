#pragma once
// The window's view in a test: a scripted engine (the test holds the other
// ends of both channels), recording fakes of every service, a manual clock
// for the executor, a background executor the test runs by hand, and
// frames drawn without a display through the element recorder.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/kit/context.hpp"
#include "app/ui/kit/executor.hpp"
#include "app/ui/kit/recorder.hpp"
#include "app/ui/mod.hpp"
#include "base/clock.hpp"
#include "platform/fake/fake_display_settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::test {

// Runs background jobs only when the test says so.
class ManualBackground final : public ui::kit::BackgroundExecutor {
 public:
  void spawn(std::function<void()> job) override;
  std::size_t pending() const;
  // Runs the queued jobs (and those they queue) until none is left.
  std::size_t run_all();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

class FakeWindow final : public ui::WindowControls {
 public:
  void request_repaint() override { ++repaints; }
  void write_clipboard(const std::string& text) override { clipboard.push_back(text); }
  void start_move() override { ++moves; }
  void minimize() override { ++minimizes; }
  void close() override { ++closes; }

  int repaints = 0;
  int moves = 0;
  int minimizes = 0;
  int closes = 0;
  std::vector<std::string> clipboard;
};

struct Tone {
  float start_hz, end_hz, seconds;
  friend bool operator==(const Tone&, const Tone&) = default;
};

// What the fakes answer and what they were asked. Threads of the view (the
// update and presence threads) touch only the atomic and locked parts.
struct FakeServices {
  std::mutex mutex;
  std::vector<Tone> tones;
  bool update_staged = false;
  bool unpackaged = true;
  int update_checks = 0;
  std::optional<app::PresenceReceiver> presence;  // handed over by the presence thread
  std::condition_variable presence_ready;
  std::condition_variable changed;  // the view's threads changed something here
  app::LiveRoom live_room{core::RoomCode::parse("7K2Q9M").value(), std::nullopt, false};
  std::vector<app::LiveFile> live_writes;
  bool av1 = false;
  std::vector<media::CaptureTargetInfo> targets;
  std::optional<std::vector<std::uint8_t>> thumbnail = std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
  std::vector<media::CaptureTarget> grabs;
  app::PreviewUploadResult upload_result{true, 1700000000};
  std::vector<app::PreviewUpload> uploads;
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> opened_folders;
  int updates_applied = 0;
};

// Engine events as the tests send them.
namespace events {
rtc::engine::EngineEvent starting(std::uint64_t epoch, std::string_view room = "7K2Q9M");
rtc::engine::EngineEvent joined(std::uint64_t epoch, std::string_view token = "tok", bool reachable = true,
                                std::string_view room = "7K2Q9M");
rtc::engine::EngineEvent peer_joined(std::string_view id, std::string_view name = "Ana",
                                     std::optional<std::string> client = std::nullopt,
                                     core::Role role = core::Role::Guest);
rtc::engine::EngineEvent peer_left(std::string_view id);
rtc::engine::EngineEvent viewers(std::uint64_t count);
rtc::engine::EngineEvent connection(std::string_view id, rtc::engine::ConnectionState state);
rtc::engine::EngineEvent isolated(std::string_view id, bool on);
rtc::engine::EngineEvent nat(bool reachable);
rtc::engine::EngineEvent log_line(std::string_view text);
rtc::engine::EngineEvent error(std::string_view text);
rtc::engine::EngineEvent ended(std::uint64_t epoch);
}  // namespace events

struct HarnessOptions {
  std::uint32_t display_width = 1920;
  std::uint32_t display_height = 1080;
  std::uint32_t display_refresh = 60;
  bool consent_given = true;
  bool av1 = false;
  bool build = true;  // build the view in the constructor
  std::chrono::system_clock::time_point wall_clock{std::chrono::seconds{1'700'000'000}};
};

class UiHarness {
 public:
  explicit UiHarness(HarnessOptions options = {});
  ~UiHarness();

  // Builds the view (when the options said not to).
  void build();
  // The view's ends of the two channels, for a view built elsewhere.
  std::pair<rtc::engine::CommandSender, rtc::engine::EventReceiver> take_channel_ends();
  // The recording fakes as the view's services (for a view the test builds
  // elsewhere, such as the real window's).
  ui::HostServices services();
  ui::Host& host() { return *host_; }
  std::shared_ptr<ui::Host>& host_ptr() { return host_; }
  FakeServices& fakes() { return *fakes_; }
  FakeWindow& window() { return window_; }
  platform::fake::FakeDisplaySettings& display() { return *display_; }
  base::ManualClock& clock() { return clock_; }
  ui::kit::UiExecutor& executor() { return executor_; }
  ManualBackground& background() { return background_; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path prefs_file() const { return dir_.path() / "appdata" / "prefs.txt"; }
  std::filesystem::path log_file() const { return dir_.path() / "logs" / "velto.log"; }

  // --- the scripted engine ---
  void emit(rtc::engine::EngineEvent event);
  // The engine thread ends: its end of the event channel goes.
  void end_engine() { events_.reset(); }
  // The commands the view sent so far (taken from the channel).
  std::vector<rtc::engine::EngineCommand> commands();
  // Advances the clock by `by` and runs what is then due.
  void advance(std::chrono::nanoseconds by);
  // One pump period.
  void tick() { advance(ui::kPumpPeriod); }
  // Starts a share and lets the engine join session `epoch` with `token`;
  // the commands sent so far are taken.
  void go_live(std::uint64_t epoch = 5, std::string_view token = "tok");
  // The presence commands sent so far.
  std::vector<app::PresenceCommand> presence();
  // Waits (10 s at most) until the update thread has run its check.
  bool wait_for_update_check();

  // --- frames ---
  // Draws one frame (and runs what it queued), with the pointer as it is.
  const ui::kit::FrameRecord& frame();
  const ui::kit::FrameRecord& last() const { return last_; }
  void move_to(ui::kit::Vec2 p);
  void move_away();
  // Presses and releases the left button over the element's centre.
  void click(std::string_view id);
  void click_at(ui::kit::Vec2 p);
  void hover(std::string_view id);
  // The element with `id` in the last frame (a test failure when absent).
  const ui::kit::Element& element(std::string_view id);
  // Opens a dropdown and clicks its entry whose text is `text`.
  void choose(std::string_view dropdown_id, std::string_view text);
  void set_size(ui::kit::Vec2 size) { size_ = size; }

 private:
  HarnessOptions options_;
  base::ManualClock clock_{options_.wall_clock};
  TempDir dir_;
  std::shared_ptr<FakeServices> fakes_ = std::make_shared<FakeServices>();
  std::shared_ptr<platform::fake::FakeDisplaySettings> display_;
  ui::kit::UiExecutor executor_{clock_};
  ManualBackground background_;
  FakeWindow window_;
  std::optional<rtc::engine::EventSender> events_;
  std::optional<rtc::engine::CommandReceiver> commands_;
  std::optional<rtc::engine::CommandSender> command_tx_;
  std::optional<rtc::engine::EventReceiver> event_rx_;
  std::unique_ptr<ui::kit::Context> context_;
  ui::kit::Recorder recorder_;
  ui::kit::FrameRecord last_;
  std::optional<ui::kit::Vec2> pointer_;
  bool down_ = false;
  ui::kit::Vec2 size_{390, 370};
  std::shared_ptr<ui::Host> host_;
};

}  // namespace velto::test
