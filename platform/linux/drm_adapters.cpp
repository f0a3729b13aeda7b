/*
 * Lists the DRM display adapters under the sysfs class folder named in the options. For each cardN
 * entry it reads the PCI ids, revision, video memory and boot_vga flag from the device's
 * attributes and the driver from its symlink. It then looks the ids up in the PCI ID lists to form
 * a display name. Missing attributes read as zero rather than failing. The result puts the boot
 * VGA adapter first, then sorts by minor number.
 */
#include "platform/linux/drm_adapters.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace velto::platform::linux_backend {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute is at most a page.
constexpr std::uintmax_t sysfs_file_limit = 4096;
// The installed lists are about 1.5 MB.
constexpr std::uintmax_t pci_ids_limit = 32 * 1024 * 1024;

// The first line of a small sysfs file, without its line feed.
std::optional<std::string> read_line(const fs::path& path) {
  auto text = read_regular_file(path, sysfs_file_limit);
  if (!text || text->empty()) return std::nullopt;
  // Without a line feed, find gives npos and substr keeps the whole text.
  return text->substr(0, text->find('\n'));
}

// A number as sysfs writes it ("0x1002", "4294967296").
std::optional<std::uint64_t> read_number(const fs::path& path) {
  auto line = read_line(path);
  if (!line) return std::nullopt;
  std::string_view text = *line;
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Only a lowercase "0x" switches to base 16, so "0x1002" gives 4098; digits followed by other
  // characters still parse up to the first non-digit.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> hex4(std::string_view text) {
  std::uint32_t value = 0;
  // Exactly the first four characters must be hex digits: "1002  Advanced Micro Devices" gives
  // 0x1002, while "C 03  Display controller" fails.
  if (text.size() < 4) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + 4, value, 16);
  if (ec != std::errc() || end != text.data() + 4) return std::nullopt;
  return value;
}

// The vendor's and the device's names in a PCI ID list ("1002  Advanced
// Micro Devices", then "\t73bf  Navi 21" under it).
struct PciNames {
  std::string vendor;
  std::string device;
};
// Only the first list that can be read is searched; the lists after it are never opened.
PciNames pci_names(const std::vector<fs::path>& lists, std::uint32_t vendor, std::uint32_t device) {
  PciNames out;
  for (const auto& path : lists) {
    const auto text = read_regular_file(path, pci_ids_limit);
    if (!text) continue;
    std::string_view rest = *text;
    bool in_vendor = false;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.empty() || line[0] == '#') continue;
      // The next unindented line after the matching vendor starts another vendor, so the device is
      // not listed and the search stops.
      if (line[0] != '\t') {
        if (in_vendor) break;
        // Classes ("C 03  Display controller") end the device part of the list.
        if (line.starts_with("C ")) break;
        // The vendor name starts at column 6, after four hex digits and two spaces.
        if (hex4(line) == vendor && line.size() > 6) {
          in_vendor = true;
          out.vendor = line.substr(6);
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && hex4(line.substr(1)) == device) {
        out.device = line.substr(7);
        break;
      }
    }
    return out;
  }
  return out;
}

}  // namespace

std::vector<DrmAdapter> list_drm_adapters(const DrmOptions& options) {
  std::vector<DrmAdapter> out;
  std::error_code ec;
  fs::directory_iterator it(options.class_drm, ec);
  // The iterator's own increment would throw when a read of the folder fails.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // cardN only: cardN-HDMI-A-1 and the like are its connectors.
    if (!name.starts_with("card") || name.size() == 4 ||
        !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const fs::path device = entry.path() / "device";
    DrmAdapter a;
    // "card12" gives minor 12; digits that do not fit leave the default value.
    std::from_chars(name.data() + 4, name.data() + name.size(), a.minor);
    std::error_code link_ec;
    // A missing driver link yields an empty path, so the driver name is empty.
    a.driver = fs::read_symlink(device / "driver", link_ec).filename().string();
    a.vendor_id = static_cast<std::uint32_t>(read_number(device / "vendor").value_or(0));
    a.device_id = static_cast<std::uint32_t>(read_number(device / "device").value_or(0));
    // Subsystem device goes in the high 16 bits and subsystem vendor in the low: device 0x0e3a
    // with vendor 0x1002 gives 0x0e3a1002.
    a.subsys_id = static_cast<std::uint32_t>(read_number(device / "subsystem_device").value_or(0) << 16 |
                                             read_number(device / "subsystem_vendor").value_or(0));
    a.revision = static_cast<std::uint32_t>(read_number(device / "revision").value_or(0));
    a.dedicated_video_memory = read_number(device / "mem_info_vram_total").value_or(0);
    a.boot_vga = read_number(device / "boot_vga").value_or(0) == 1;
    if (a.vendor_id != 0) {
      const auto names = pci_names(options.pci_ids, a.vendor_id, a.device_id);
      if (!names.device.empty()) {
        a.name = names.device;
      } else if (!names.vendor.empty()) {
        a.name = fmt::format("{} {:04x}", names.vendor, a.device_id);
      }
    }
    // Fallback order: PCI device name, vendor name with hex device id, driver with vendor:device
    // ids, driver alone, and finally the folder name.
    if (a.name.empty()) {
      a.name = a.vendor_id != 0 ? fmt::format("{} {:04x}:{:04x}", a.driver, a.vendor_id, a.device_id) : a.driver;
    }
    if (a.name.empty()) a.name = name;
    out.push_back(std::move(a));
  }
  // The comparison puts the boot VGA adapter ahead of all others; adapters with the same flag sort
  // by ascending minor.
  std::sort(out.begin(), out.end(), [](const DrmAdapter& a, const DrmAdapter& b) {
    if (a.boot_vga != b.boot_vga) return a.boot_vga;
    return a.minor < b.minor;
  });
  return out;
}

}  // namespace velto::platform::linux_backend
