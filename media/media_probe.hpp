#pragma once
// The once-computed description of what this machine can encode, shared by
// the engine and the interface: the graphics vendor, the encoder back end of
// each codec, the codecs that may be offered and the default one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "media/video.hpp"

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

}  // namespace velto::media

template <>
struct fmt::formatter<velto::media::GpuVendor> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velto::media::GpuVendor v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velto::media::name(v), ctx);
  }
};
