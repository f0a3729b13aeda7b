/*
 * Handlers behind the window's elements. Each one reads or changes fields of the Host, and many
 * end with host.notify() so the view draws again. Settings work through a snapshot. Opening the
 * panel stores the four select choices and the toggle as text. Back restores them after checking
 * them against the current display and encoders. Save writes preferences and, during a live
 * session, also sends ApplySettings to the engine. Handlers that act on the OS window check
 * host.context().window for null first. Pages, the log folder and updates go through optional
 * HostServices callbacks, which are tested before each call.
 */
#include "app/ui/handlers.hpp"

#include <cstdlib>

#include "app/ui/prefs.hpp"
#include "core/links.hpp"

namespace velto::ui {
namespace {

// Runs the select's value through bitrate_level and back to a label, so the snapshot holds a label
// that bitrate_label produced.
std::string bitrate_text(const kit::Select& select) {
  return std::string(bitrate_label(bitrate_level(select.selected_value())));
}

}  // namespace

void on_share_click(Host& host) { host.start(); }

void on_stop_click(Host& host) { host.stop(); }

void on_consent_cancel(Host& host) {
  host.consent_shown = false;
  host.notify();
}

// Consent is set and saved before start() runs, so the start already sees consent_given.
void on_consent_ok(Host& host) {
  host.consent_shown = false;
  host.consent_given = true;
  host.save_live_file();
  host.start();
}

void on_viewers_hover(Host& host, bool hovered) {
  host.viewers_hovered = hovered;
  host.notify();
}

void on_viewers_popover_hover(Host& host, bool hovered) {
  host.popover_hovered = hovered;
  host.notify();
}

void on_close_hover(Host& host, bool hovered) {
  host.close_hovered = hovered;
  host.notify();
}

void on_copy_link(Host& host) {
  const std::string& text = host.link_input.text();
  // An empty link copies nothing, and without a window there is no clipboard to write.
  if (!text.empty() && host.context().window != nullptr) host.context().window->write_clipboard(text);
}

void on_shuffle_code(Host& host) {
  // While a session is live the shuffle is ignored, so the room and link stay the ones in use.
  if (host.session_active()) return;
  host.room = core::RoomCode::random();
  // The link is rebuilt from the signal server URL and the new code, then shown in the input and
  // saved. Field, file and state therefore agree.
  host.link = core::viewer_link(host.signal_server_url, *host.room);
  host.link_input.set_value(host.link);
  host.save_live_file();
  host.notify();
}

void on_settings_open(Host& host) {
  // The display is probed again and the choices are clamped to it before the snapshot is taken. A
  // select with nothing chosen is stored as the fallback given here.
  host.store_display_mode(host.probe_display());
  host.clamp_quality_choices();
  host.settings_snapshot = SettingsSnapshot{
      .resolution = std::string(host.resolution_select.selected_or("1080p")),
      .fps = std::string(host.fps_select.selected_or("30")),
      .bitrate = bitrate_text(host.bitrate_select),
      .encoder = std::string(host.encoder_select.selected_or("GPU")),
      .exclude_discord = host.exclude_discord,
  };
  host.settings_open = true;
  host.notify();
}

void on_settings_save(Host& host) {
  // Clamping comes first, so the saved values fit the display. An empty select is saved with the
  // same fallbacks as on_settings_open: "1080p", "30" or "GPU".
  host.clamp_quality_choices();
  const Preferences prefs{
      .resolution = std::string(host.resolution_select.selected_or("1080p")),
      .fps = std::string(host.fps_select.selected_or("30")),
      .bitrate_level = bitrate_level(host.bitrate_select.selected_value()),
      .encoder = std::string(host.encoder_select.selected_or("GPU")),
      .exclude_discord = host.exclude_discord,
  };
  // Without a prefs_path service, write_preferences receives std::nullopt.
  write_preferences(host.services().prefs_path ? host.services().prefs_path() : std::nullopt, prefs);
  // Only a live session hears of the change. Outside a session, only the preferences file is
  // written.
  if (host.session_active()) {
    const CaptureSize size = host.capture_size();
    const EncoderChoice encoder = encoder_codec(host.encoder_select.selected_value());
    host.send(rtc::engine::EngineCommand::ApplySettings{rtc::engine::QualitySettings{
        .width = size.width,
        .height = size.height,
        .fps = host.capped_fps(),
        .kbps = host.bitrate_kbps(),
        .codec = encoder.codec,
        .force_software = encoder.software,
        .exclude_discord = host.exclude_discord,
    }});
  }
  // The snapshot is dropped, so a later back has nothing to restore over the saved choices.
  host.settings_snapshot.reset();
  host.settings_open = false;
  host.notify();
}

void on_toggle_password(Host& host) {
  host.password_masked = !host.password_masked;
  host.password_input.set_masked(host.password_masked);
  host.notify();
}

void on_exclude_discord_toggle(Host& host) {
  host.exclude_discord = !host.exclude_discord;
  host.notify();
}

void on_settings_back(Host& host) {
  // std::exchange takes the snapshot and clears it in one step, so a second back restores nothing.
  // Each stored value is then checked against the display and encoders as they are now, not as
  // they were when the panel opened.
  if (auto snapshot = std::exchange(host.settings_snapshot, std::nullopt)) {
    const std::string resolution = validate_resolution(snapshot->resolution, host.display_width, host.display_height);
    const std::string fps = validate_fps(snapshot->fps, host.display_refresh);
    const std::string bitrate = std::string(bitrate_label(bitrate_level(&snapshot->bitrate)));
    const auto encoders = encoder_labels(host.av1_hardware);
    // An encoder label that encoder_labels(av1_hardware) no longer lists falls back to "GPU".
    const std::string encoder =
        std::find(encoders.begin(), encoders.end(), snapshot->encoder) != encoders.end() ? snapshot->encoder : "GPU";
    host.resolution_select.set_selected_index(host.resolution_select.position_of(resolution));
    host.fps_select.set_selected_index(host.fps_select.position_of(fps));
    host.bitrate_select.set_selected_index(host.bitrate_select.position_of(bitrate));
    host.encoder_select.set_selected_index(host.encoder_select.position_of(encoder));
    host.exclude_discord = snapshot->exclude_discord;
  }
  host.settings_open = false;
  host.notify();
}

void on_codec_chosen(Host& host, SelectField select, const std::string& text) {
  // select points at one of Host's Select members, so this one handler serves every menu.
  kit::Select& s = host.*select;
  s.set_selected_index(s.position_of(text));
  host.notify();
}

void on_target_chosen(Host& host, const media::CaptureTarget& target, const std::string& label) {
  // Choosing the target already in use does nothing: the notice is kept and no SwitchCapture is
  // sent.
  if (target == host.capture_target) return;
  host.capture_target = target;
  host.capture_label = label;
  // What the old target gave or did not give is no longer shared.
  host.capture_notice.reset();
  if (host.session_active()) host.send(rtc::engine::EngineCommand::SwitchCapture{target});
  host.notify();
}

void on_kick_viewer(Host& host, const std::string& peer_id) {
  host.send(rtc::engine::EngineCommand::Kick{peer_id});
  host.notify();
}

void on_error_dismiss(Host& host) {
  host.error_text.reset();
  host.notify();
}

void on_capture_notice_dismiss(Host& host) {
  host.capture_notice.reset();
  host.notify();
}

void on_nat_dismiss(Host& host) {
  // nat_dismissed is only set here; this file never clears it.
  host.nat_dismissed = true;
  host.notify();
}

void on_open_logs(Host& host) {
  const auto& services = host.services();
  // Both services must exist and the log path must be known. The folder opened is the log file's
  // parent.
  if (!services.log_file_path || !services.open_folder) return;
  const auto path = services.log_file_path();
  if (!path) return;
  services.open_folder(path->parent_path());
}

void on_nat_help(const HostServices& services) {
  if (services.open_url) services.open_url(site_page("/roteador"));
}

void open_rules_page(const HostServices& services) {
  if (services.open_url) services.open_url(site_page("/regras"));
}

void open_privacy_page(const HostServices& services) {
  if (services.open_url) services.open_url(site_page("/privacy"));
}

void on_titlebar_mouse_down(Host& host) {
  if (host.context().window != nullptr) host.context().window->start_move();
}

void on_minimize_click(Host& host) {
  if (host.context().window != nullptr) host.context().window->minimize();
}

void on_close_click(Host& host) {
  if (host.context().window != nullptr) host.context().window->close();
}

void on_apply_update(Host& host) {
  if (!host.services().apply_staged_update) return;
  // The new program is started; this one then ends as a quit ends it, by
  // closing its window, so that a share still live says goodbye to its
  // viewers on the way out (the exit code is 0 either way).
  auto* window = host.context().window;
  // The callback receives the exit code. With no window, std::_Exit ends the process at once,
  // skipping destructors and atexit handlers.
  host.services().apply_staged_update([window](int code) {
    if (window == nullptr) std::_Exit(code);
    window->close();
  });
}

}  // namespace velto::ui
