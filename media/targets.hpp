#pragma once
// What the host can share: every monitor, then every ordinary top-level
// window of other programs, each with the label the window's picker shows
// (Brazilian Portuguese), and the monitors' sizes. Read from the desktop
// afresh on every call; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/display_services.hpp"
#include "media/video.hpp"

namespace velto::media {

struct CaptureTargetInfo {
  CaptureTarget target;
  std::string label;
  friend bool operator==(const CaptureTargetInfo&, const CaptureTargetInfo&) = default;
};

struct MonitorSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;  // always 0: the monitor list carries no refresh rate
  friend bool operator==(const MonitorSize&, const MonitorSize&) = default;
};

// A window title longer than this many characters is cut and ends in "…".
inline constexpr std::size_t max_window_label_chars = 28;

// Monitors ("Principal" for the primary one, "Tela 2", "Tela 3" … for the
// others, in the monitor list's order), then the visible windows that are
// not tool windows, not of this program and have a title, in the system's order.
std::vector<CaptureTargetInfo> list_capture_targets(const DisplayServices& services);
// The same as the program of process `program` lists them: without its
// windows instead of this one's.
std::vector<CaptureTargetInfo> list_capture_targets(const DisplayServices& services, std::uint32_t program);

// The first monitor of the list (monitor 0 "Principal" when there is none).
CaptureTargetInfo primary_monitor_label(const DisplayServices& services);

// One entry per monitor index; 0 × 0 for a monitor that cannot be read.
std::vector<MonitorSize> monitor_sizes(const DisplayServices& services);

// The label of a window title: without white space at either end, cut to
// 28 characters and "…"; empty when nothing is left.
std::string window_label(std::string_view title);

}  // namespace velto::media
