// The DRM devices read from a sysfs tree the test lays out, named from a
// small PCI ID list.

#include "platform/linux/drm_adapters.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace velto::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so attribute files can be written in any order into a tree
// that does not exist yet.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// cardN with its device folder, as the kernel shows a PCI graphics card.
void card(const fs::path& root, std::string_view name, std::string_view driver, std::string_view vendor,
          std::string_view device, bool boot_vga, std::string_view vram = {}) {
  // Attributes live under devices/<name> and are reached from class/<name>/device through a
  // symlink. The subsystem ids and revision are the same for every card.
  const fs::path dev = root / "devices" / name;
  write(dev / "vendor", std::string(vendor) + "\n");
  write(dev / "device", std::string(device) + "\n");
  write(dev / "subsystem_vendor", "0x1458\n");
  write(dev / "subsystem_device", "0x2331\n");
  write(dev / "revision", "0xc1\n");
  write(dev / "boot_vga", boot_vga ? "1\n" : "0\n");
  // mem_info_vram_total is written only when a size is given; without it the tests expect a
  // dedicated_video_memory of 0.
  if (!vram.empty()) write(dev / "mem_info_vram_total", std::string(vram) + "\n");
  fs::create_directories(root / "drivers" / driver);
  fs::create_directories(dev);
  // The driver is a symlink to drivers/<driver>; the tests expect the adapter's driver to be the
  // name of that target folder.
  fs::create_symlink(root / "drivers" / driver, dev / "driver");
  fs::create_directories(root / "class");
  fs::create_directories(root / "class" / name);
  fs::create_directory_symlink(dev, root / "class" / name / "device");
}

TEST(DrmAdaptersTest, CardsNamedFromThePciList) {
  test::TempDir dir;
  const fs::path root = dir.path();
  // card1 is the only boot VGA card, so it is listed first even though card0 has a lower number.
  card(root, "card1", "amdgpu", "0x1002", "0x73bf", true, "17163091968");
  card(root, "card0", "i915", "0x8086", "0x9bc5", false);
  card(root, "card2", "nouveau", "0x10de", "0x1c82", false);
  // Connectors and render nodes are not adapters.
  fs::create_directories(root / "class" / "card1-HDMI-A-1");
  fs::create_directories(root / "class" / "renderD128");
  // Vendor lines start in column one and device lines with one tab. The list has device 73bf under
  // vendor 1002 and only 9bc4 under 8086, not 9bc5; vendor 10de is absent.
  write(root / "pci.ids",
        "# comment\n"
        "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
        "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
        "\t\t1458 2331  a subsystem\n"
        "8086  Intel Corporation\n"
        "\t9bc4  CometLake-H GT2 [UHD Graphics]\n"
        "C 03  Display controller\n");

  // missing.ids comes first and does not exist, so names can only come from pci.ids.
  const auto adapters = list_drm_adapters(DrmOptions{root / "class", {root / "missing.ids", root / "pci.ids"}});
  ASSERT_EQ(adapters.size(), 3U);
  // The boot display first, then by number.
  EXPECT_EQ(adapters[0].minor, 1U);
  EXPECT_EQ(adapters[0].name, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_EQ(adapters[0].driver, "amdgpu");
  EXPECT_EQ(adapters[0].vendor_id, 0x1002U);
  EXPECT_EQ(adapters[0].device_id, 0x73bfU);
  // 0x23311458 is subsystem_device 0x2331 in the high 16 bits above subsystem_vendor 0x1458 in the
  // low ones.
  EXPECT_EQ(adapters[0].subsys_id, 0x23311458U);
  EXPECT_EQ(adapters[0].revision, 0xc1U);
  EXPECT_EQ(adapters[0].dedicated_video_memory, 17163091968ULL);
  EXPECT_TRUE(adapters[0].boot_vga);
  // A vendor that is listed without this device; one that is not listed at all.
  EXPECT_EQ(adapters[1].name, "Intel Corporation 9bc5");
  EXPECT_EQ(adapters[1].dedicated_video_memory, 0U);
  // When the vendor is unlisted too, the name falls back to the driver plus vendor:device in hex.
  EXPECT_EQ(adapters[2].name, "nouveau 10de:1c82");
}

TEST(DrmAdaptersTest, AttributesAndListsThatAreNoFilesReadAsAbsent) {
  test::TempDir dir;
  const fs::path root = dir.path();
  card(root, "card0", "amdgpu", "0x1002", "0x73bf", true, "17163091968");
  card(root, "card1", "i915", "0x8086", "0x9bc5", false);
  const fs::path dev = root / "devices" / "card0";
  // A FIFO would hold a plain read for good, /dev/zero would never end.
  fs::remove(dev / "vendor");
  // vendor becomes a fifo that no one writes, so opening it as a plain file for reading would
  // block.
  ASSERT_EQ(::mkfifo((dev / "vendor").c_str(), 0600), 0);
  fs::remove(dev / "revision");
  // revision becomes a link to /dev/zero, which would give bytes without end.
  fs::create_symlink("/dev/zero", dev / "revision");
  fs::remove(dev / "mem_info_vram_total");
  fs::create_directory(dev / "mem_info_vram_total");
  // fifo.ids sits before pci.ids in the list, so pci.ids is reached only if the fifo is passed
  // over rather than read.
  ASSERT_EQ(::mkfifo((root / "fifo.ids").c_str(), 0600), 0);
  write(root / "pci.ids", "8086  Intel Corporation\n");

  const auto adapters = list_drm_adapters(DrmOptions{root / "class", {root / "fifo.ids", root / "pci.ids"}});
  ASSERT_EQ(adapters.size(), 2U);
  // Only the unreadable attributes read as 0; device still reads 0x73bf from its plain file.
  EXPECT_EQ(adapters[0].vendor_id, 0U);
  EXPECT_EQ(adapters[0].device_id, 0x73bfU);
  EXPECT_EQ(adapters[0].revision, 0U);
  EXPECT_EQ(adapters[0].dedicated_video_memory, 0U);
  // With the vendor read as 0 and no listed name, the name is the driver alone, not the driver
  // with vendor:device.
  EXPECT_EQ(adapters[0].name, "amdgpu");
  EXPECT_EQ(adapters[1].name, "Intel Corporation 9bc5") << "a list that is no file is passed over";
}

TEST(DrmAdaptersTest, NoCardsNoAdapters) {
  test::TempDir dir;
  // A class folder that does not exist and one that is empty both yield an empty list, not an
  // error.
  EXPECT_TRUE(list_drm_adapters(DrmOptions{dir / "nothing", {}}).empty());
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(list_drm_adapters(DrmOptions{dir / "empty", {}}).empty());
}

}  // namespace
}  // namespace velto::platform::linux_backend
