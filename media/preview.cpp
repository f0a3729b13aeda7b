/*
 * Makes a small JPEG still of a monitor, or of the screen area under a window, and builds a
 * one-line text description of the graphics adapters. capture_monitor_thumbnail finds the source
 * rectangle and asks thumbnail_size for the picture size. It then stretches the screen into a
 * 32-bit top-down section, repacks its bytes as RGB and hands them to encode_thumbnail_jpeg, which
 * tries each quality in turn until the size fits. Every display object it makes is released before
 * it returns, and nothing is kept between calls.
 */
#include "media/preview.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/utf16.hpp"

namespace velto::media {

namespace {

constexpr std::uint32_t max_adapters = 8;
constexpr std::uint32_t max_outputs = 8;

// The 64-bit difference cannot overflow, and it is clamped into 0..INT32_MAX, so a reversed edge
// gives 0. For example, from -100 to 1820 gives 1920.
std::uint32_t side(std::int32_t from, std::int32_t to) {
  const std::int64_t d = std::int64_t{to} - from;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 0, std::numeric_limits<std::int32_t>::max()));
}

// This is the deleter for unique_ptr, so the compressor handle is destroyed on every return from
// encode_thumbnail_jpeg.
struct TjHandle {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

// For 1920×1080 the source is landscape: 1080·480/1920 = 270, so the result is 480×270. A source
// within 480 keeps its size, rounded down to even, so 301×201 becomes 300×200.
std::optional<std::pair<std::uint32_t, std::uint32_t>> thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width < thumbnail_min_side || height < thumbnail_min_side) return std::nullopt;
  std::uint32_t w = width, h = height;
  if (width > thumbnail_max_side || height > thumbnail_max_side) {
    const bool landscape = width >= height;
    const std::uint64_t longer = landscape ? width : height;
    const std::uint64_t other = landscape ? height : width;
    const std::uint64_t product = std::min<std::uint64_t>(other * thumbnail_max_side, 0xFFFF'FFFFu);
    auto scaled = static_cast<std::uint32_t>(product / longer);
    // A very flat source such as 1000×3 scales to 1; raising 0 or 1 to 2 keeps the other side from
    // rounding down to 0.
    if (scaled < 3) scaled = 2;
    w = landscape ? thumbnail_max_side : scaled;
    h = landscape ? scaled : thumbnail_max_side;
  }
  // Clearing the low bit rounds each side down to even, and since both sides are at least 2 here,
  // neither can become 0.
  return std::pair{w & ~1U, h & ~1U};
}

std::optional<std::vector<std::uint8_t>> encode_thumbnail_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                               std::uint32_t height) {
  // Dividing instead of multiplying checks that the buffer holds width·height·3 bytes without any
  // risk of overflow.
  if (width == 0 || height == 0 || rgb.size() / 3 / width < height) return std::nullopt;
  std::unique_ptr<void, TjHandle> encoder(tjInitCompress());
  if (!encoder) return std::nullopt;
  for (const int quality : thumbnail_qualities) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                                   TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
    std::vector<std::uint8_t> out;
    // The bytes are copied before tjFree, so the library buffer is freed whether or not
    // compression failed.
    if (failed == 0) out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    if (failed != 0) return std::nullopt;
    // A result outside 32..49,152 bytes moves on to the next, lower quality.
    if (out.size() >= thumbnail_min_bytes && out.size() <= thumbnail_max_bytes) return out;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> capture_monitor_thumbnail(const DisplayServices& services,
                                                                   const CaptureTarget& target) {
  auto& gdi = *services.gdi;
  platform::Rect source;
  if (const auto* window = target.window()) {
    auto rect = gdi.get_window_rect(window->handle);
    if (!rect) return std::nullopt;
    source = *rect;
  } else if (const auto* monitor = target.monitor()) {
    // Monitors whose information cannot be read are left out here.
    std::vector<platform::Rect> rects;
    services.monitors->enum_display_monitors([&](platform::MonitorHandle m) {
      if (auto info = services.monitors->get_monitor_info(m)) rects.push_back(info->monitor);
      return true;
    });
    // The index counts only the monitors whose information could be read, so an index past them
    // gives none.
    if (rects.size() <= monitor->index) return std::nullopt;
    source = rects[monitor->index];
  } else {
    return std::nullopt;
  }
  const std::uint32_t sw = side(source.left, source.right), sh = side(source.top, source.bottom);
  const auto size = thumbnail_size(sw, sh);
  if (!size) return std::nullopt;
  const auto [w, h] = *size;

  auto screen = gdi.get_dc(std::nullopt);
  if (!screen) return std::nullopt;
  auto memory = gdi.create_compatible_dc(*screen);
  if (!memory) {
    gdi.release_dc(std::nullopt, *screen);
    return std::nullopt;
  }
  platform::BitmapInfoHeader header;
  header.width = static_cast<std::int32_t>(w);
  // A negative height makes the section top-down, so its first row is the top of the screen, as
  // the encoder expects.
  header.height = -static_cast<std::int32_t>(h);
  header.planes = 1;
  // With 4 bytes a pixel the rows have no padding, so pixel i starts at byte 4·i.
  header.bit_count = 32;
  header.compression = platform::bi_rgb;
  auto dib = gdi.create_dib_section(*memory, header, platform::DibUsage::RgbColors);
  if (!dib || dib->bits == nullptr) {
    if (dib) gdi.delete_object(dib->bitmap);
    gdi.delete_dc(*memory);
    gdi.release_dc(std::nullopt, *screen);
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgb;
  bool drawn = false;
  // Without the section selected the copy would land elsewhere and the picture stay black.
  if (auto previous = gdi.select_object(*memory, dib->bitmap)) {
    drawn = static_cast<bool>(gdi.stretch_blt(*memory, 0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                              *screen, source.left, source.top, static_cast<std::int32_t>(sw),
                                              static_cast<std::int32_t>(sh), platform::RasterOp::SrcCopy));
    if (drawn) {
      const std::size_t pixels = std::size_t{w} * h;
      rgb.resize(pixels * 3);
      for (std::size_t i = 0; i < pixels; ++i) {
        // Each section pixel is stored blue, green, red, then a fourth byte; these lines reverse
        // the first three and drop the fourth.
        rgb[3 * i] = dib->bits[4 * i + 2];
        rgb[3 * i + 1] = dib->bits[4 * i + 1];
        rgb[3 * i + 2] = dib->bits[4 * i];
      }
    }
    // The previous object goes back into the memory context before the section bitmap is deleted.
    gdi.select_object(*memory, *previous);
  }
  gdi.delete_object(dib->bitmap);
  gdi.delete_dc(*memory);
  gdi.release_dc(std::nullopt, *screen);
  if (!drawn) return std::nullopt;
  return encode_thumbnail_jpeg(rgb, w, h);
}

// Enumeration stops at the first index with no adapter, while software adapters and unreadable
// descriptions are skipped. Memory is shown in whole MiB, so 4,294,967,296 bytes prints as 4096MB.
std::string list_gpu_adapters(platform::Dxgi& dxgi) {
  auto factory = dxgi.create_dxgi_factory1();
  if (!factory) return {};
  std::vector<std::string> entries;
  for (std::uint32_t i = 0; i < max_adapters; ++i) {
    auto adapter = (*factory)->enum_adapters1(i);
    if (!adapter || !*adapter) break;
    auto desc = (*adapter)->get_desc1();
    if (!desc || (desc->flags & platform::dxgi_adapter_flag_software) != 0) continue;
    std::string name = platform::from_utf16(desc->description);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    name = std::string(base::trim_white_space(name));
    std::uint32_t outputs = 0;
    while (outputs < max_outputs && (*adapter)->enum_outputs(outputs)) ++outputs;
    entries.push_back(fmt::format("{} {}MB out={}", name, desc->dedicated_video_memory / 1'048'576, outputs));
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace velto::media
