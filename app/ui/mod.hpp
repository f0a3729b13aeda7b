#pragma once
// The window's one view: everything the interface knows (the room and its
// link, the password, the chosen screen, the quality choices, the viewers,
// the notices, the session flags) and the operations that start and stop a
// share. It lives on the window's thread; its two tasks and its handlers
// hold weak references to it and do nothing once it is gone. It talks to
// other threads only through channels: the engine's two and the presence
// thread's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/live_file.hpp"
#include "app/presence.hpp"
#include "app/preview.hpp"
#include "app/ui/kit/executor.hpp"
#include "app/ui/kit/select.hpp"
#include "app/ui/kit/text_input.hpp"
#include "app/ui/presets.hpp"
#include "base/clock.hpp"
#include "core/id.hpp"
#include "media/targets.hpp"
#include "media/video.hpp"
#include "rtc/engine/commands.hpp"

namespace velto::platform {
class DisplaySettings;
}

namespace velto::ui {

namespace kit {
class Context;
class Frame;
class Recorder;
}  // namespace kit

inline constexpr std::string_view kTarget = "velto::ui";

// The choices as they were when the settings panel opened.
struct SettingsSnapshot {
  std::string resolution;
  std::string fps;
  std::string bitrate;  // "baixo", "médio" or "alto"
  std::string encoder;
  bool exclude_discord = true;
  friend bool operator==(const SettingsSnapshot&, const SettingsSnapshot&) = default;
};

// What the window offers the view: repaints, the clipboard and the window
// itself. Window thread only.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  // Marks the view for repaint: the window draws a frame soon.
  virtual void request_repaint() = 0;
  virtual void write_clipboard(const std::string& text) = 0;
  // The window follows the pointer until the left button is released.
  virtual void start_move() = 0;
  virtual void minimize() = 0;
  // Closes the window, which ends the program's main loop.
  virtual void close() = 0;
};

// The services the view uses, each replaceable by a test. system_services()
// gives the program's own.
struct HostServices {
  std::function<void(float start_hz, float end_hz, float seconds)> play_tone;
  std::function<bool()> staged_update_is_newer;
  std::function<bool()> is_unpackaged;
  std::function<void()> run_update_check;  // body of "velto-upd"
  // Applies the staged update; on success it ends the process through
  // `end` (with the exit code) instead of returning.
  std::function<void(std::function<void(int)> end)> apply_staged_update;
  std::function<void(app::PresenceReceiver)> run_presence;  // body of "velto-discord"
  std::function<app::LiveRoom()> read_live_file;
  std::function<void(const app::LiveFile&)> write_live_file;
  std::function<std::optional<std::filesystem::path>()> prefs_path;
  std::function<std::optional<std::filesystem::path>()> log_file_path;
  std::shared_ptr<platform::DisplaySettings> display;
  std::function<bool()> av1_hardware;  // the media probe has a hardware AV1 encoder
  std::function<std::vector<media::CaptureTargetInfo>()> list_capture_targets;
  std::function<media::CaptureTargetInfo()> primary_monitor_label;
  std::function<std::optional<std::vector<std::uint8_t>>(media::CaptureTarget)> capture_thumbnail;
  std::function<app::PreviewUploadResult(app::PreviewUpload)> upload_preview;
  std::function<void(std::string_view url)> open_url;
  std::function<void(const std::filesystem::path& folder)> open_folder;
  const base::Clock* clock = &base::system_clock();
};

HostServices system_services();

// Where the view runs: its window, its executors.
struct HostContext {
  WindowControls* window = nullptr;
  kit::UiExecutor* executor = nullptr;
  kit::BackgroundExecutor* background = nullptr;
};

// The first line of `text`, trimmed, cut to 140 characters with "…".
std::string truncate_error_text(std::string_view text);
// The error notice once the engine thread has ended.
inline constexpr std::string_view kEngineGoneText =
    "o compartilhamento parou por uma falha interna; feche e abra o Velto para compartilhar de novo";

// What the error notice tells the host while a shared window gives no
// picture, with the reason; nothing for NoGap and Unseen.
std::optional<std::string> window_gap_notice(media::WindowGap gap);

// How a viewer is listed: the trimmed name, or the last four characters of
// the peer id for an empty name and the clients' stand-ins.
std::string viewer_label(const core::PeerInfo& peer);

// The web site's pages: "/roteador", "/regras", "/privacy".
std::string site_page(std::string_view path);
// The site's host, as the consent text names it.
std::string_view site_host();

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Builds the view (the construction of the main window): starts its two
  // tasks, the update thread (unpackaged only) and the presence thread,
  // restores the room, the password and the consent from live.txt and the
  // choices from prefs.txt, and probes the display and the media hardware.
  static std::shared_ptr<Host> create(rtc::engine::CommandSender command_tx, rtc::engine::EventReceiver event_rx,
                                      HostContext context, HostServices services);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // --- starting and stopping a share ---
  void start();
  void stop();
  void reset_live();
  void update_presence();
  void save_live_file();

  // --- the quality choices as numbers ---
  CaptureSize capture_size() const;
  std::uint32_t chosen_fps() const;
  std::uint32_t capped_fps() const;
  std::uint32_t bitrate_kbps() const;
  void clamp_quality_choices();
  void store_display_mode(DisplayMode mode);
  DisplayMode probe_display() const;

  // --- the engine's events ---
  // Drains the event channel and applies every event in order; then the
  // update check. Returns whether anything changed (and a repaint is due).
  bool pump_once();
  void apply_event(rtc::engine::EngineEvent event);

  // --- small helpers the handlers share ---
  bool session_active() const { return live || starting || share_wanted; }
  // Marks the view for repaint.
  void notify();
  // Waits while 512 commands are queued; false when the engine is gone.
  bool send(rtc::engine::EngineCommand command);
  // Sends Stop and counts it: the engine answers each with one Ended.
  void send_stop();
  void play_tone(float start_hz, float end_hz, float seconds);
  // Queues `handler` to run on the view after the frame, if it still exists.
  std::function<void()> bind(std::function<void(Host&)> handler);

  // The element tree of the window for one frame.
  void render(kit::Frame& frame);

  const HostServices& services() const { return services_; }
  const HostContext& context() const { return context_; }

  // --- session and link ---
  std::string link;
  std::optional<core::RoomCode> room;
  std::uint64_t epoch = 0;
  bool live = false;
  bool starting = false;
  bool share_wanted = false;
  std::optional<std::uint64_t> live_since;
  std::string resume_token;
  std::optional<std::string> preview_url;
  std::string signal_server_url;
  std::string display_name;

  // --- viewers ---
  std::vector<core::PeerInfo> viewer_rows;
  std::uint64_t viewer_count = 0;
  std::set<std::string, std::less<>> connected_viewers;
  std::set<std::string, std::less<>> isolated_viewers;

  // --- notices and dialogs ---
  std::optional<std::string> error_text;
  // The shared window gives no picture: shown in the error notice while the
  // share goes on, until it gives pictures again or another target is picked.
  std::optional<std::string> capture_notice;
  bool nat_problem = false;
  bool nat_dismissed = false;
  bool consent_shown = false;
  bool consent_given = false;
  bool update_ready = false;

  // --- quality and capture ---
  kit::Select resolution_select{{}, std::nullopt};
  kit::Select fps_select{{}, std::nullopt};
  kit::Select bitrate_select{{}, std::nullopt};
  kit::Select encoder_select{{}, std::nullopt};
  bool exclude_discord = true;
  bool av1_hardware = false;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  std::uint32_t display_refresh = 0;
  std::optional<SettingsSnapshot> settings_snapshot;
  bool settings_open = false;
  media::CaptureTarget capture_target{media::CaptureTarget::Monitor{}};
  std::string capture_label;

  // --- inputs, channels and pointer state ---
  kit::TextInput link_input;
  kit::TextInput password_input{{}, "opcional"};
  bool password_masked = true;
  rtc::engine::CommandSender command_tx;
  rtc::engine::EventReceiver event_rx;
  std::optional<app::PresenceSender> presence_tx;
  bool viewers_hovered = false;
  bool popover_hovered = false;
  bool close_hovered = false;

 private:
  Host(rtc::engine::CommandSender command_tx, rtc::engine::EventReceiver event_rx, HostContext context,
       HostServices services);
  void construct();

  HostContext context_;
  HostServices services_;
  // Stops sent whose Ended has not come yet. Until it comes, the events of
  // the session that stop ended are stale.
  std::uint64_t stops_unanswered_ = 0;
  // The engine's side of the event channel is gone: no share can run.
  bool engine_gone_ = false;
};

// Draws one frame of the view in `context` and then runs what its elements
// queued. Returns how many actions ran.
std::size_t draw_frame(Host& host, kit::Context& context, kit::Vec2 size, float dt, kit::Recorder* recorder);

// The two tasks of the view, started by Host::create on its executor.
// Every 32 ms: drain the engine's events (Host::pump_once) and repaint when
// anything changed.
void pump_engine_events(std::weak_ptr<Host> host, kit::UiExecutor& executor);
// On a slow timer: grab a thumbnail of the shared screen, upload it and hand
// its address to the presence.
void preview_presence_task(std::weak_ptr<Host> host, kit::UiExecutor& executor, kit::BackgroundExecutor& background);

// The engine-event pump's period and the preview task's waits.
inline constexpr std::chrono::milliseconds kPumpPeriod{32};
inline constexpr std::chrono::seconds kPreviewFirstWait{8};
inline constexpr std::chrono::seconds kPreviewRetryWait{20};
inline constexpr std::chrono::seconds kPreviewWait{900};

}  // namespace velto::ui
