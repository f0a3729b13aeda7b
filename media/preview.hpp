#pragma once
// Two small services: a JPEG still of a monitor, or of the screen area under
// a window, for the room's preview image; and the line that describes the
// machine's graphics adapters for the start-up telemetry. Both run on the
// calling thread, keep nothing between calls and log nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/display_services.hpp"
#include "media/video.hpp"
#include "platform/dxgi.hpp"

namespace velto::media {

inline constexpr std::uint32_t thumbnail_max_side = 480;
inline constexpr std::uint32_t thumbnail_min_side = 2;
inline constexpr std::array<int, 4> thumbnail_qualities{40, 28, 18, 10};
inline constexpr std::size_t thumbnail_min_bytes = 32;
inline constexpr std::size_t thumbnail_max_bytes = 49'152;

// The picture size for a source of width × height: at most 480 on the
// longer side, the other scaled alike, both even; none below 2 × 2.
std::optional<std::pair<std::uint32_t, std::uint32_t>> thumbnail_size(std::uint32_t width, std::uint32_t height);

// The bytes of a JFIF file of the target as the screen shows it, at most
// 48 KiB; none when no picture can be taken or no quality fits. None for the
// test pattern, which has no place on the screen.
std::optional<std::vector<std::uint8_t>> capture_monitor_thumbnail(const DisplayServices& services,
                                                                   const CaptureTarget& target);

// Baseline JPEG of an RGB picture (3 bytes a pixel, rows without gaps) at
// the qualities 40, 28, 18 and 10 in turn: the first result of 32 to 49,152
// bytes; none when the encoder fails or none fits.
std::optional<std::vector<std::uint8_t>> encode_thumbnail_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                               std::uint32_t height);

// "{name} {memory}MB out={outputs}" for each hardware adapter (at most
// eight), joined with ", "; empty when there is none to describe.
std::string list_gpu_adapters(platform::Dxgi& dxgi);

}  // namespace velto::media
