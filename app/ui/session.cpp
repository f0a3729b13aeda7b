// Starting and stopping a share, and the numbers the engine gets for the
// host's quality choices.

#include <cstdlib>

#include "app/ui/mod.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/links.hpp"

namespace velto::ui {
namespace {

// The room code in the link field: the piece after the last '/' or blank.
std::string_view last_piece(std::string_view text) {
  // find_last_of picks the rightmost '/' or space, so "host/r/ABC" gives "ABC" and "x ABC" gives
  // "ABC"; text with neither comes back whole, and a trailing '/' gives an empty piece.
  const auto at = text.find_last_of("/ ");
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// Any set value that is valid UTF-8 turns the test source on, whatever it says; an unset variable
// leaves it off.
bool test_source_wanted() {
  const char* raw = std::getenv("VELTO_TESTSRC");
  return raw != nullptr && base::is_valid_utf8(raw);
}

}  // namespace

CaptureSize Host::capture_size() const { return capture_size_of(resolution_select.selected_value()); }

// No selection falls back to "30"; a choice that does not parse gives 0, not a default.
std::uint32_t Host::chosen_fps() const { return parse_fps(fps_select.selected_or("30")).value_or(0); }

// Caps the choice at the display's refresh, but never below 30: refresh 144 and choice 60 give 60,
// refresh 24 and choice 60 give 30, and an unknown refresh of 0 also caps at 30.
std::uint32_t Host::capped_fps() const { return std::min(chosen_fps(), std::max<std::uint32_t>(display_refresh, 30)); }

// Uses the uncapped chosen_fps, so the bitrate can be sized for more frames than capped_fps
// actually sends.
std::uint32_t Host::bitrate_kbps() const {
  return ui::bitrate_kbps(capture_size(), chosen_fps(), bitrate_level(bitrate_select.selected_value()));
}

// Rewrites both selections with values checked against the display's size and refresh; start calls
// this right after store_display_mode so the checks see the freshly probed mode.
void Host::clamp_quality_choices() {
  const std::string res = validate_resolution(resolution_select.selected_or("1080p"), display_width, display_height);
  const std::string rate = validate_fps(fps_select.selected_or("30"), display_refresh);
  resolution_select.set_selected_index(resolution_select.position_of(res));
  fps_select.set_selected_index(fps_select.position_of(rate));
}

void Host::start() {
  // A second start while one is running or pending does nothing.
  if (live || starting) return;
  if (engine_gone_) {
    // Nothing would take the start: the notice stays instead.
    error_text = std::string(kEngineGoneText);
    notify();
    return;
  }
  // Without consent only the prompt is raised; the share starts on a later call once consent_given
  // is set.
  if (!consent_given) {
    consent_shown = true;
    notify();
    return;
  }

  // Clears what a previous share left so the new one starts with no viewers, no NAT warning and no
  // error.
  settings_open = false;
  viewer_count = 0;
  viewer_rows.clear();
  connected_viewers.clear();
  isolated_viewers.clear();
  nat_problem = false;
  nat_dismissed = false;
  error_text.reset();
  starting = true;
  share_wanted = true;
  epoch = 0;

  // A code parsed from the field replaces the room; otherwise the earlier room is kept, and the
  // next line reads *room, so a room must already be set.
  if (auto code = core::RoomCode::parse(last_piece(link_input.text()))) room = *code;
  link = core::viewer_link(signal_server_url, *room);
  link_input.set_value(link);
  // The password goes through the same sanitizer save_live_file uses, so the saved and the sent
  // password match.
  std::optional<std::string> password = core::sanitize_display_name(password_input.text());
  // Saved after the room is settled, so the live file holds the room being started.
  save_live_file();

  store_display_mode(probe_display());
  clamp_quality_choices();

  const CaptureSize size = capture_size();
  const std::uint32_t fps = capped_fps();
  const std::uint32_t kbps = bitrate_kbps();
  const EncoderChoice encoder = encoder_codec(encoder_select.selected_value());
  rtc::engine::StartParams params{.display_name = display_name,
                                  .signal_url = signal_server_url,
                                  .password = std::move(password),
                                  .capture_target = capture_target,
                                  .width = size.width,
                                  .height = size.height,
                                  .fps = fps,
                                  .kbps = kbps,
                                  .room = *room,
                                  .use_test_source = test_source_wanted(),
                                  .force_software = encoder.software,
                                  .exclude_discord = exclude_discord,
                                  .codec = encoder.codec};
  send(rtc::engine::EngineCommand::Start{std::move(params)});
  base::log::info(kTarget, "start {}x{}@{} {}k {}", size.width, size.height, fps, kbps, media::name(encoder.codec));
  notify();
}

void Host::send_stop() {
  // Counts a stop only when the send succeeded, so the counter holds stops the engine was actually
  // handed.
  if (send(rtc::engine::EngineCommand::Stop{})) ++stops_unanswered_;
}

// The view drops to idle at once, without waiting for the engine to answer the stop.
void Host::stop() {
  send_stop();
  error_text.reset();
  reset_live();
  notify();
}

void Host::reset_live() {
  live = false;
  starting = false;
  share_wanted = false;
  live_since.reset();
  resume_token.clear();
  viewer_count = 0;
  epoch = 0;
  preview_url.reset();
  if (presence_tx) app::send_presence(*presence_tx, app::PresenceCommand::Clear{});
  viewer_rows.clear();
  connected_viewers.clear();
  isolated_viewers.clear();
  viewers_hovered = false;
  popover_hovered = false;
  settings_open = false;
  nat_problem = false;
  nat_dismissed = false;
  capture_notice.reset();
}

// Sets presence only while live with a known start time; in any other state it clears it.
void Host::update_presence() {
  if (!presence_tx) return;
  if (live && live_since) {
    app::send_presence(*presence_tx, app::PresenceCommand::Set{app::PresenceUpdate{
                                         .link = link,
                                         .image_url = preview_url.value_or(""),
                                         .viewers = viewer_count,
                                         .started_at = *live_since,
                                     }});
  } else {
    app::send_presence(*presence_tx, app::PresenceCommand::Clear{});
  }
}

void Host::save_live_file() {
  // Nothing is written before a room exists or when no writer service was given.
  if (!room || !services_.write_live_file) return;
  services_.write_live_file(app::LiveFile{
      .password = core::sanitize_display_name(password_input.text()),
      .room = *room,
      .consent = consent_given,
  });
}

}  // namespace velto::ui
