/*
 * Lists capture targets and monitor sizes through the display services. Monitors come from the
 * monitor enumeration. Windows come from the window enumeration, filtered by visibility,
 * tool-window style, owning process and title, and window_label turns each title into its label.
 */
#include "media/targets.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/utf16.hpp"

namespace velto::media {

namespace {

// The window text buffer of the picker, in UTF-16 units.
constexpr std::size_t title_buffer_units = 256;

// Collects the handles in enumeration order; returning true keeps the enumeration going. A
// handle's position here is its monitor index.
std::vector<platform::MonitorHandle> monitor_handles(platform::Monitors& monitors) {
  std::vector<platform::MonitorHandle> out;
  monitors.enum_display_monitors([&](platform::MonitorHandle m) {
    out.push_back(m);
    return true;
  });
  return out;
}

// right − left as the system would compute it with saturation, 0 when negative.
std::uint32_t side(std::int32_t from, std::int32_t to) {
  // The difference is computed in 64 bits so it cannot overflow. From −2147483648 to 2147483647
  // gives 4294967295, which is clamped to 2147483647; when to is below from the result is 0.
  const std::int64_t d = std::int64_t{to} - from;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string window_label(std::string_view title) {
  const std::string valid = base::to_valid_utf8(title);
  const std::string_view trimmed = base::trim_white_space(valid);
  // Length is counted in characters, not bytes: a 30-character title keeps its first 28 characters
  // and gains "…".
  if (base::utf8_length(trimmed) <= max_window_label_chars) return std::string(trimmed);
  return fmt::format("{}\u2026", base::utf8_prefix(trimmed, max_window_label_chars));
}

std::vector<CaptureTargetInfo> list_capture_targets(const DisplayServices& services) {
  return list_capture_targets(services, services.windows->get_current_process_id());
}

std::vector<CaptureTargetInfo> list_capture_targets(const DisplayServices& services, std::uint32_t program) {
  std::vector<CaptureTargetInfo> out;
  // Other monitors are numbered from 2 whatever the primary's place. For example, [other, primary,
  // other] gives "Tela 2", "Principal", "Tela 3". A monitor whose info cannot be read is counted
  // as one of the others.
  std::uint32_t next_other = 2;
  const auto monitors = monitor_handles(*services.monitors);
  for (std::uint32_t i = 0; i < monitors.size(); ++i) {
    const auto info = services.monitors->get_monitor_info(monitors[i]);
    const bool primary = info && (info->flags & platform::monitorinfof_primary) != 0;
    out.push_back(
        CaptureTargetInfo{CaptureTarget::Monitor{i}, primary ? "Principal" : fmt::format("Tela {}", next_other++)});
  }

  auto& windows = *services.windows;
  windows.enum_windows([&](platform::WindowHandle w) {
    if (!windows.is_window_visible(w)) return true;
    if ((windows.get_window_long(w, platform::gwl_exstyle) & platform::ws_ex_toolwindow) != 0) return true;
    const auto pid = windows.get_window_thread_process_id(w).process_id;
    // A window whose process id reads as 0 is skipped, as are this program's own windows.
    if (pid == 0 || pid == program) return true;
    const auto title = windows.get_window_text(w, title_buffer_units);
    if (title.empty()) return true;
    auto label = window_label(platform::from_utf16(title));
    // A title of only white space trims to an empty label and is skipped.
    if (label.empty()) return true;
    out.push_back(CaptureTargetInfo{CaptureTarget::Window{w}, std::move(label)});
    return true;
  });
  return out;
}

CaptureTargetInfo primary_monitor_label(const DisplayServices& services) {
  for (auto& entry : list_capture_targets(services)) {
    // Returns the first monitor entry in list order; the whole list, windows included, is built
    // first.
    if (entry.target.monitor() != nullptr) return entry;
  }
  return CaptureTargetInfo{CaptureTarget::Monitor{0}, "Principal"};
}

std::vector<MonitorSize> monitor_sizes(const DisplayServices& services) {
  std::vector<MonitorSize> out;
  for (const auto m : monitor_handles(*services.monitors)) {
    const auto info = services.monitors->get_monitor_info(m);
    if (!info) {
      // An unreadable monitor still takes its place, so entry i matches monitor index i.
      out.push_back(MonitorSize{});
      continue;
    }
    out.push_back(
        MonitorSize{side(info->monitor.left, info->monitor.right), side(info->monitor.top, info->monitor.bottom), 0});
  }
  return out;
}

}  // namespace velto::media
