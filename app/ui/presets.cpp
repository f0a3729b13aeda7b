/*
 * Turns the settings panel's quality labels into the numbers the engine uses and limits them to
 * what the display can show. probe_display_mode reads the current mode and snaps its refresh rate.
 * resolution_options and fps_options derive the labels on offer from that mode, and the validate
 * functions clamp a stored label to them. bitrate_kbps derives a rate from capture size, frame
 * rate and level. The encoder functions map "CPU", "GPU" and "GPU+" to a codec and to software or
 * hardware, with the default taken from VELTO_CODEC.
 */
#include "app/ui/presets.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "platform/display_settings.hpp"

namespace velto::ui {
namespace {

// No bitrate goes above this, in kbps.
constexpr std::uint32_t kCapKbps = 50000;

struct Level {
  float factor;
  std::uint32_t floor;
};
// Holds a factor and a floor for levels 0, 1 and 2, indexed by level.
constexpr Level kLevels[] = {{0.07f, 2500}, {0.12f, 4000}, {0.22f, 6000}};

// k × P / 1000 rounded half away from zero, saturated to 32 bits.
std::uint32_t rate(float k, float pixels_per_second) {
  const float v = std::round(k * pixels_per_second / 1000.0f);
  // The negated test also returns 0 for NaN.
  if (!(v > 0)) return 0;
  // Values at or above 2^32 saturate instead of overflowing the cast.
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t snap_refresh(std::uint32_t f) {
  if (f == 0 || (f >= 58 && f <= 61)) return 60;
  if (f >= 71 && f <= 73) return 72;
  if (f >= 74 && f <= 76) return 75;
  if (f >= 89 && f <= 91) return 90;
  if (f >= 98 && f <= 101) return 100;
  if (f >= 118 && f <= 122) return 120;
  if (f >= 143 && f <= 144) return 144;
  if (f >= 164 && f <= 166) return 165;
  if (f >= 239 && f <= 240) return 240;
  return f;
}

DisplayMode probe_display_mode(platform::DisplaySettings& settings) {
  platform::DevMode mode;
  if (!settings.enum_display_settings_current(mode) || mode.pels_width < 320 || mode.pels_height < 240) {
    return {1920, 1080, 60};
  }
  return {mode.pels_width, mode.pels_height, snap_refresh(mode.display_frequency)};
}

std::vector<std::string_view> resolution_options(std::uint32_t width, std::uint32_t height) {
  std::vector<std::string_view> out{"480p"};
  if (width >= 1912 && height >= 1072) out.push_back("1080p");
  if (width >= 2552 && height >= 1432) out.push_back("1440p");
  return out;
}

std::vector<std::string_view> fps_options(std::uint32_t refresh) {
  // A refresh below 30 counts as 30, so only "30" is offered.
  const std::uint32_t limit = std::max<std::uint32_t>(refresh, 30);
  std::vector<std::string_view> out{"30"};
  if (60 <= limit) out.push_back("60");
  if (120 <= limit) out.push_back("120");
  return out;
}

std::string validate_resolution(std::string_view label, std::uint32_t width, std::uint32_t height) {
  const auto options = resolution_options(width, height);
  for (auto o : options) {
    if (o == label) return std::string(o);
  }
  // The options are pushed in ascending order, so back() is the largest one offered.
  return std::string(options.back());
}

std::optional<std::uint32_t> parse_fps(std::string_view label) {
  // A single leading '+' is allowed. "++60", "60x" and values too large for 32 bits all come back
  // absent.
  if (label.starts_with('+')) label.remove_prefix(1);
  if (label.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), v);
  if (ec != std::errc() || end != label.data() + label.size()) return std::nullopt;
  return v;
}

std::string validate_fps(std::string_view label, std::uint32_t refresh) {
  const std::uint32_t wanted = parse_fps(label).value_or(30);
  const auto options = fps_options(refresh);
  // This walks from the largest option down. Label "100" at 144 Hz skips 120 and returns "60".
  // Label "0" passes no option and falls through to "30".
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (parse_fps(*it).value_or(0) <= wanted) return std::string(*it);
  }
  return "30";
}

CaptureSize capture_size_of(const std::string* label) {
  if (label != nullptr) {
    if (*label == "480p") return {854, 480};
    if (*label == "1440p") return {2560, 1440};
  }
  return {1920, 1080};
}

int bitrate_level(const std::string* label) {
  if (label != nullptr && *label == "alto") return 2;
  if (label != nullptr && *label == "baixo") return 0;
  return 1;
}

std::string_view bitrate_label(int level) { return kBitrateLabels[level < 0 || level > 2 ? 1 : level]; }

std::uint32_t bitrate_kbps(CaptureSize size, std::uint32_t fps, int level) {
  if (level < 0 || level > 2) level = 1;
  // A frame rate of 0 counts as 1.
  const std::uint32_t f = fps == 0 ? 1 : fps;
  // A 60 fps 1920 × 1080 capture at level 1 gives 124,416,000 pixels/s, so m = 14930, lo = 8709
  // and hi = 27372. Case 1 keeps 14930, and the final line returns 14900.
  const std::uint32_t area = size.width * size.height;  // a 32-bit product, as the formula has it
  const float pixels = static_cast<float>(f) * static_cast<float>(area);
  const Level& l = kLevels[level];
  const std::uint32_t m = std::min(std::max(rate(l.factor, pixels), l.floor), kCapKbps);
  const std::uint32_t lo = std::min(std::max(rate(0.07f, pixels), 2500u), kCapKbps);
  const std::uint32_t hi = std::min(std::max(rate(0.22f, pixels), 6000u), kCapKbps);
  std::uint32_t v = 0;
  switch (level) {
    // Level 0 stays at least 3000 below hi. Level 1 is at least lo + 1500 and otherwise no more
    // than hi − 1500. Level 2 is at least lo + 3000, capped at 50000.
    case 0: v = std::min(hi - 3000, m); break;
    case 1: v = std::max(lo + 1500, std::min(m, std::max(hi - 1500, lo + 1500))); break;
    default: v = std::min(std::max(lo + 3000, m), kCapKbps); break;
  }
  // The result is rounded down to a multiple of 100.
  return v / 100 * 100;
}

std::string default_encoder_label(bool av1_hardware, std::optional<std::string_view> env_value) {
  if (!env_value) return "GPU";
  std::string v(base::trim_white_space(*env_value));
  for (char& c : v) {
    // Only ASCII letters are lowered, so the comparisons below are case-insensitive only for
    // ASCII.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "cpu" || v == "x264") return "CPU";
  // The AV1 aliases give "GPU+" only with a hardware AV1 encoder, and "GPU" otherwise.
  if (v == "av1" || v == "gpu+" || v == "gpuplus") return av1_hardware ? "GPU+" : "GPU";
  return "GPU";
}

std::string default_encoder_label(bool av1_hardware) {
  const char* raw = std::getenv("VELTO_CODEC");
  // A value that is not valid UTF-8 is treated like an unset variable.
  if (raw == nullptr || !base::is_valid_utf8(raw)) return default_encoder_label(av1_hardware, std::nullopt);
  return default_encoder_label(av1_hardware, std::string_view(raw));
}

std::vector<std::string> encoder_labels(bool av1_hardware) {
  std::vector<std::string> out{"CPU", "GPU"};
  if (av1_hardware) out.emplace_back("GPU+");
  return out;
}

EncoderChoice encoder_codec(const std::string* label) {
  // "CPU" selects AV1 encoded in software, not H.264.
  if (label != nullptr && *label == "CPU") return {media::VideoCodec::Av1, true};
  if (label != nullptr && *label == "GPU+") return {media::VideoCodec::Av1, false};
  return {media::VideoCodec::H264, false};
}

std::string_view encoder_codec_name(std::string_view label) {
  return label == "CPU" || label == "GPU+" ? "av1" : "h264";
}

}  // namespace velto::ui
