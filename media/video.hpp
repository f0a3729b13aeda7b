#pragma once
// The types that cross the border of the video subsystem: what to capture,
// what the engine asks for, the errors, and one encoded picture.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/win_types.hpp"

namespace velto::media {

// The order of the values is fixed: it is the codec number shared with the engine and the interface.
enum class VideoCodec : std::uint8_t {
  H264 = 0,
  Hevc = 1,
  Av1 = 2,
};
// "H.264", "HEVC", "AV1".
std::string_view name(VideoCodec codec);
// "H264", "Hevc", "Av1" (the kind names of a debug list).
std::string_view debug_name(VideoCodec codec);

// An encoder implementation; its name is how it is printed everywhere.
enum class EncoderBackend : std::uint8_t {
  Nvenc = 0,
  Amf = 1,
  VideoToolbox = 2,
  Qsv = 3,
  SvtAv1 = 4,
  OpenH264 = 5,
  MediaFoundation = 6,
};
// "NVENC", "AMF", "VideoToolbox", "QSV", "SVT-AV1", "OpenH264", "MediaFoundation".
std::string_view name(EncoderBackend backend);

enum class CaptureBackend : std::uint8_t {
  AvFoundation = 0,
  Dda = 1,
  TestSrc = 2,
};
// "AVFoundation", "DDA", "testsrc".
std::string_view name(CaptureBackend backend);

// What to capture. Two targets are equal when their kinds and fields are.
struct CaptureTarget {
  // A monitor by its place in the system's monitor enumeration.
  struct Monitor {
    std::uint32_t index = 0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
  };
  struct Window {
    platform::WindowHandle handle;
    friend bool operator==(const Window&, const Window&) = default;
  };
  // The synthetic source "testsrc".
  struct TestPattern {
    friend bool operator==(const TestPattern&, const TestPattern&) = default;
  };

  CaptureTarget() = default;
  CaptureTarget(Monitor m) : value(m) {}
  CaptureTarget(Window w) : value(w) {}
  CaptureTarget(TestPattern t) : value(t) {}

  // 0 monitor, 1 window, 2 test pattern.
  std::uint32_t tag() const { return static_cast<std::uint32_t>(value.index()); }
  const Monitor* monitor() const { return std::get_if<Monitor>(&value); }
  const Window* window() const { return std::get_if<Window>(&value); }
  bool is_test_pattern() const { return std::holds_alternative<TestPattern>(value); }

  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;

  std::variant<Monitor, Window, TestPattern> value;
};

// Whether a shared window gives pictures, as the capture saw it at its last
// look. While it gives none the capture keeps the window's last picture:
// what the screen shows in its place, or the whole monitor, is never sent.
enum class WindowGap : std::uint8_t {
  Unseen = 0,  // not looked at yet
  NoGap = 1,   // the window gives pictures
  Closed = 2,
  Minimised = 3,
  Hidden = 4,
  TooSmall = 5,  // under 16 pixels on a side
  OffMonitor = 6,
};
// Why it gives none, as the capture's log line says it ("closed",
// "minimised", "hidden", "smaller than 16 pixels", "off its monitor");
// empty while it gives pictures or before the first look.
std::string_view reason(WindowGap gap);
// The window was looked at and gives no picture.
inline bool gives_no_picture(WindowGap gap) { return gap != WindowGap::Unseen && gap != WindowGap::NoGap; }

// What the engine asks of a new pipeline (the pipeline clamps it further).
struct EncodeSettings {
  CaptureTarget target;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // kbps
  std::uint32_t gop = 0;      // frames between key frames
  bool force_software = false;
  bool dxgi = false;  // the zero-copy GPU input is allowed
  VideoCodec codec = VideoCodec::H264;
};

enum class MediaErrorKind : std::uint8_t { Io, Message };

// The error of the media code: an input/output error of the system, shown
// as "io: {}" with the system's text, or a message shown as it stands.
class MediaError : public base::KindError<MediaErrorKind> {
 public:
  static MediaError io(std::error_code error) { return MediaError(Kind::Io, chain("io", error.message())); }
  static MediaError message(std::string text) { return MediaError(Kind::Message, std::move(text)); }
  using KindError::message;

 private:
  MediaError(Kind kind, std::string text) : KindError(kind, std::move(text)) {}
};

// One encoded picture on its way to the engine.
struct AccessUnit {
  base::Bytes data;  // H.264 Annex B or a sequence of AV1 OBUs
  bool keyframe = false;
  std::chrono::nanoseconds duration{0};  // set by the encoder, rewritten by the frame pacer
  std::optional<std::uint64_t> pts;      // nanoseconds; carried unchanged, not read by the engine
  bool hold = false;                     // always false from this subsystem
};

// What the encoder thread reports once it is set up: its capture mode text
// ("dupl", "vp_deferred_dupl", "testsrc" or "err:{}") and whether the
// encoder takes Direct3D 11 surfaces directly.
struct EncoderStarted {
  std::string capture_mode;
  bool d3d11_mft = false;
};
using EncoderInitReport = std::expected<EncoderStarted, MediaError>;

}  // namespace velto::media

template <>
struct fmt::formatter<velto::media::VideoCodec> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velto::media::VideoCodec v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velto::media::name(v), ctx);
  }
};
template <>
struct fmt::formatter<velto::media::EncoderBackend> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velto::media::EncoderBackend v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velto::media::name(v), ctx);
  }
};
template <>
struct fmt::formatter<velto::media::CaptureBackend> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velto::media::CaptureBackend v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velto::media::name(v), ctx);
  }
};
