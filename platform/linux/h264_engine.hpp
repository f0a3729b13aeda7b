#pragma once
// The software H.264 libraries behind the synchronous encoder transforms of
// the linux back end (inside the back end only). One engine is one open
// encoder; the transform opens it once both stream types are set and opens
// a new one when they change.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/mf_types.hpp"
#include "platform/win_error.hpp"

namespace velto::platform::linux_backend {

struct H264EngineConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  std::uint32_t profile = h264_profile_main;  // MF_MT_MPEG2_PROFILE
  std::uint32_t bitrate = 0;                  // bits per second, constant rate
  std::uint32_t max_bitrate = 0;              // bits per second; 0: the bitrate
  std::uint32_t gop = 0;                      // frames from one IDR to the next; 0: the library's default
  bool cabac = true;
  std::uint32_t quality_vs_speed = 50;  // 0 fastest … 100 best
  std::uint32_t threads = 0;            // 0: as many as suit the machine
};

// One encoded picture: Annex B with start codes, in the library's order.
struct H264EngineOutput {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

class H264Engine {
 public:
  virtual ~H264Engine() = default;
  // Takes the rate and key-frame interval of `config` while running; the
  // other fields hold until the encoder is opened again.
  virtual std::expected<void, WinError> reconfigure(const H264EngineConfig& config) = 0;
  // One picture in the transform's input layout, as an IDR when asked;
  // nothing when the library gave no output for it.
  virtual std::expected<std::optional<H264EngineOutput>, WinError> encode(std::span<const std::uint8_t> picture,
                                                                          bool force_idr, std::int64_t pts) = 0;
};

// What a library offers as a transform.
struct H264Library {
  std::string_view name;
  MfGuid input_subtype = MfGuid::VideoFormatNv12;  // the one input layout it takes
  std::vector<std::uint32_t> profiles;             // MF_MT_MPEG2_PROFILE values; the first is the default
  bool cabac = true;                               // CABAC can be switched on
  std::expected<std::unique_ptr<H264Engine>, WinError> (*open)(const H264EngineConfig& config) = nullptr;
};

// x264: NV12 in, Main (CABAC) or Constrained Baseline, CBR through its VBV,
// zero latency, no B-frames; rate changes through x264_encoder_reconfig.
const H264Library& x264_library();
// OpenH264: I420 in, Constrained Baseline only, no CABAC.
const H264Library& openh264_library();

}  // namespace velto::platform::linux_backend
