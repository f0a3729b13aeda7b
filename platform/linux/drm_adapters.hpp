#pragma once
// What Linux says of the machine's graphics adapters: the DRM devices in
// sysfs (/sys/class/drm/cardN), named from the PCI ID list when one is
// installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::platform::linux_backend {

struct DrmAdapter {
  // The device's name in the PCI ID list; else the vendor's name and the
  // device number; else the driver's name and the numbers.
  std::string name;
  std::string driver;
  std::uint32_t minor = 0;  // N of cardN
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t subsys_id = 0;  // subsystem device << 16 | subsystem vendor, as DXGI gives it
  std::uint32_t revision = 0;
  std::uint64_t dedicated_video_memory = 0;  // bytes; 0 where the driver does not say
  bool boot_vga = false;                     // the one the firmware showed its screen on
};

struct DrmOptions {
  std::filesystem::path class_drm = "/sys/class/drm";
  // The first of these that exists is read for names.
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

// The adapters, the boot display first, then by card number; empty when
// the folder is missing or holds no card.
std::vector<DrmAdapter> list_drm_adapters(const DrmOptions& options = {});

}  // namespace velto::platform::linux_backend
