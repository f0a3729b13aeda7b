#pragma once
// The texts the engine records about a session start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_probe.hpp"
#include "rtc/engine/services.hpp"

namespace velto::rtc::engine {

// The nominal rate of a display that reports `hz` (drivers report 59 for
// 59.94 Hz, 143 for 143.9 Hz, 0 when they do not know).
std::uint32_t nominal_refresh(std::uint32_t hz);

// The "boot" row: "windows x86_64 panel=WxH@R want=WxH@F Kk codec=C enc=E
// cap=P gpu=G", then " cpu=forced" and " gpus=[...]" when they apply. A
// display that cannot be read or is smaller than 320x240 counts as
// 1920x1080 at 60 Hz.
std::string boot_detail(const std::optional<DisplayMode>& display, std::uint32_t width, std::uint32_t height,
                        std::uint32_t fps, std::uint32_t kbps, media::VideoCodec codec, std::string_view encoder,
                        const media::MediaProbe& probe, bool force_software, std::string_view adapters);

}  // namespace velto::rtc::engine
