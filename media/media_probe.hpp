#pragma once
// The once-computed description of what this machine can encode, shared by
// the engine and the interface: the graphics vendor, the encoder back end of
// each codec, the codecs that may be offered and the default one.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "media/video.hpp"

namespace velto::platform {
class Com;
class EncoderTransforms;
class MfRuntime;
class Timers;
enum class MfGuid : std::uint8_t;
}  // namespace velto::platform

namespace velto::media {

// The order of the values is fixed.
enum class GpuVendor : std::uint8_t {
  Nvidia = 0,
  Amd = 1,
  Intel = 2,
  Apple = 3,
  Unknown = 4,
};
// "NVIDIA", "AMD", "Intel", "Apple", "unknown".
std::string_view name(GpuVendor vendor);

struct MediaProbe {
  std::vector<VideoCodec> available{VideoCodec::H264};  // H.264 first, AV1 when it has an encoder
  std::vector<std::string> notes{};                     // how the choice was made
  VideoCodec codec = VideoCodec::H264;                  // the default codec
  CaptureBackend capture = CaptureBackend::Dda;
  GpuVendor gpu = GpuVendor::Unknown;
  // One entry per codec in value order (H.264, HEVC, AV1).
  std::array<std::optional<EncoderBackend>, 3> encoders{EncoderBackend::MediaFoundation, std::nullopt, std::nullopt};

  std::optional<EncoderBackend> encoder(VideoCodec codec) const { return encoders[static_cast<std::size_t>(codec)]; }

  friend bool operator==(const MediaProbe&, const MediaProbe&) = default;
};

// What the probe asks of the machine; tests answer by hand.
struct ProbeEnv {
  ProbeEnv() {}

  // An executable of this name is found along PATH, also with each
  // extension PATHEXT lists (it is never started).
  std::function<bool(std::string_view name)> program_on_path = [](std::string_view) { return false; };
  // A file-system entry exists at this fixed path (a folder counts).
  std::function<bool(std::string_view path)> entry_exists = [](std::string_view) { return false; };
  // find_encoder_mft on the machine's encoder transforms.
  std::function<bool(platform::MfGuid subtype, bool hardware)> find_encoder = [](platform::MfGuid, bool) {
    return false;
  };
  // The SVT-AV1 library is available (the first ask loads it).
  std::function<bool()> svtav1_available = [] { return false; };
  // VELTO_CODEC as its bytes; none when it is not set.
  std::function<std::optional<std::string>()> codec_variable = [] { return std::optional<std::string>(); };
};

// This machine: the PATH search of the platform, the fixed driver paths as
// the platform answers them, the encoder-transform registry of
// make_system_encoder_transforms, the process-wide SVT-AV1 library and the
// process environment.
ProbeEnv system_probe_env();

// The fixed driver files that tell the vendor, in the order they are tried.
struct DriverFile {
  std::string_view path;
  GpuVendor vendor;
};
extern const std::array<DriverFile, 9> gpu_driver_files;

// "nvidia-smi" on PATH, else the first driver file that exists, else Unknown.
GpuVendor detect_gpu_vendor(const ProbeEnv& env);

struct BackendChoice {
  CaptureBackend capture = CaptureBackend::Dda;
  EncoderBackend h264 = EncoderBackend::MediaFoundation;
  std::optional<EncoderBackend> av1;
  // The gpu line, at most one floor line, the h264 line, at most one av1 line.
  std::vector<std::string> notes;
};
BackendChoice choose_backends(GpuVendor vendor, const ProbeEnv& env);

// The platform services a transform query uses.
struct MftQueryServices {
  std::shared_ptr<platform::EncoderTransforms> transforms;
  std::shared_ptr<platform::Timers> timers;
  std::shared_ptr<platform::Com> com;
  std::shared_ptr<platform::MfRuntime> mf_runtime;
};
// Media Foundation lists at least one video encoder that outputs `subtype`
// (hardware ones too when `hardware`); false when Media Foundation does not
// start or the enumeration fails.
bool find_encoder_mft(const MftQueryServices& services, platform::MfGuid subtype, bool hardware);

// A codec name as VELTO_CODEC gives it: trimmed, ASCII case ignored; "avc",
// "h264", "x264", "hevc", "h265", "av1"; none for anything else.
std::optional<VideoCodec> parse_codec_name(std::string_view text);

// Computes the probe; it writes no log records.
MediaProbe probe_media(const ProbeEnv& env);

// A copy of the process-wide probe, computed on the first call (with
// system_probe_env) and never again; concurrent first callers wait for it.
MediaProbe media_probe();

}  // namespace velto::media

template <>
struct fmt::formatter<velto::media::GpuVendor> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velto::media::GpuVendor v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velto::media::name(v), ctx);
  }
};
