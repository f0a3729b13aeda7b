#pragma once
// What the window's elements do: the handlers behind its buttons, links,
// switches, menus and hover trackers. Each runs on the window's thread after
// the frame in which it fired, with the view (when it still exists); the
// render binds them with Host::bind.

#include <string>
#include <string_view>

#include "app/ui/mod.hpp"

namespace velto::ui {

// The main panel and the consent dialog.
void on_share_click(Host& host);
void on_stop_click(Host& host);
void on_consent_cancel(Host& host);
void on_consent_ok(Host& host);
void on_copy_link(Host& host);
void on_shuffle_code(Host& host);
void on_settings_open(Host& host);
void on_settings_save(Host& host);
void on_toggle_password(Host& host);

// Hover trackers: the new hover state as it comes.
void on_viewers_hover(Host& host, bool hovered);
void on_viewers_popover_hover(Host& host, bool hovered);
void on_close_hover(Host& host, bool hovered);

// The settings panel.
void on_exclude_discord_toggle(Host& host);
void on_settings_back(Host& host);
// A menu entry of one of the four selects: chooses the first item equal to
// `text`, or none.
using SelectField = kit::Select Host::*;
void on_codec_chosen(Host& host, SelectField select, const std::string& text);

// The screen picker's entries.
void on_target_chosen(Host& host, const media::CaptureTarget& target, const std::string& label);

// The viewers popover and the notices.
void on_kick_viewer(Host& host, const std::string& peer_id);
void on_error_dismiss(Host& host);
void on_nat_dismiss(Host& host);
// Hides the shared window's notice until its next loss of pictures.
void on_capture_notice_dismiss(Host& host);
void on_open_logs(Host& host);
void on_nat_help(const HostServices& services);
void open_rules_page(const HostServices& services);
void open_privacy_page(const HostServices& services);

// The title bar.
void on_titlebar_mouse_down(Host& host);
void on_minimize_click(Host& host);
void on_close_click(Host& host);
void on_apply_update(Host& host);

}  // namespace velto::ui
