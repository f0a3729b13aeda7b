#pragma once
// The quality choices as the host sees them ("1080p", "60", "médio", "GPU+")
// and the numbers the engine gets for them: the display probe, what a
// display can show, the bitrate formula and the encoder labels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/video.hpp"

namespace velto::platform {
class DisplaySettings;
}

namespace velto::ui {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;  // Hz, snapped to the common rates
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// The current mode; 1920 × 1080 at 60 Hz when the query fails or reports
// less than 320 × 240.
DisplayMode probe_display_mode(platform::DisplaySettings& settings);
// A reported rate near a common one becomes that one (59 → 60, 143 → 144);
// 0 becomes 60; others stay.
std::uint32_t snap_refresh(std::uint32_t reported);

inline constexpr std::string_view kResolutionLabels[] = {"480p", "1080p", "1440p"};
inline constexpr std::string_view kFpsLabels[] = {"30", "60", "120"};
inline constexpr std::string_view kBitrateLabels[] = {"baixo", "médio", "alto"};

// "480p" always; "1080p" and "1440p" when the display is at least their
// size less 8 pixels both ways.
std::vector<std::string_view> resolution_options(std::uint32_t width, std::uint32_t height);
// "30"; "60" and "120" when the refresh (at least 30) reaches them.
std::vector<std::string_view> fps_options(std::uint32_t refresh);
// `label` when it is offered, else the largest offered label.
std::string validate_resolution(std::string_view label, std::uint32_t width, std::uint32_t height);
// The largest offered rate not above `label` read as a number (text that is
// no number counts as 30), or "30".
std::string validate_fps(std::string_view label, std::uint32_t refresh);

struct CaptureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};
// The capture size of a resolution label; 1920 × 1080 for none or another.
CaptureSize capture_size_of(const std::string* label);
// A frame-rate label as a number: an unsigned decimal with one optional '+';
// anything else is absent.
std::optional<std::uint32_t> parse_fps(std::string_view label);

// 0 "baixo", 1 "médio", 2 "alto": "alto" and "baixo" exactly, all else 1.
int bitrate_level(const std::string* label);
std::string_view bitrate_label(int level);
// The bitrate for a capture size, a frame rate and a level, in kbps: a
// multiple of 100 within 2500..50000.
std::uint32_t bitrate_kbps(CaptureSize size, std::uint32_t fps, int level);

// The default encoder label from VELTO_CODEC ("GPU" when unset).
std::string default_encoder_label(bool av1_hardware);
// The same rule for a given value of the variable (absent when unset or not
// valid UTF-8).
std::string default_encoder_label(bool av1_hardware, std::optional<std::string_view> env_value);
// "CPU", "GPU", and "GPU+" only with a hardware AV1 encoder.
std::vector<std::string> encoder_labels(bool av1_hardware);

struct EncoderChoice {
  media::VideoCodec codec = media::VideoCodec::H264;
  bool software = false;
  friend bool operator==(const EncoderChoice&, const EncoderChoice&) = default;
};
// "CPU": AV1 in software; "GPU+": AV1 in hardware; all else H.264.
EncoderChoice encoder_codec(const std::string* label);
// The codec name an encoder menu entry shows beside its label.
std::string_view encoder_codec_name(std::string_view label);

}  // namespace velto::ui
