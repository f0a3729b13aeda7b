#pragma once
// The codec properties of the Media Foundation encoder: low latency,
// constant bitrate, the rate, the key-frame interval, no B-frames, CABAC.

#include <cstdint>
#include <memory>

#include "platform/encoder_transform.hpp"

namespace velto::media {

// kbps as bits per second for a 32-bit property; 0xFFFFFFFF when it does not fit.
std::uint32_t bits_per_second(std::uint32_t kbps);

// CODECAPI_AVEncCommonQualityVsSpeed for a frame rate: 65 up to 60 fps, 50 above.
std::uint32_t quality_vs_speed(std::uint32_t fps);

// Sets, in this order: AVLowLatencyMode, AVEncCommonLowLatency,
// AVEncCommonRealTime, AVEncCommonRateControlMode (CBR),
// AVEncCommonQualityVsSpeed, AVEncCommonMeanBitRate, AVEncCommonMaxBitRate,
// AVEncMPVGOPSize (at least 1), AVEncMPVDefaultBPictureCount (0) and
// AVEncH264CABACEnable. A refused boolean is tried once more as VT_UI4 1;
// every other refusal is skipped. Nothing without a codec interface.
void apply_codec_settings(platform::CodecApi* codec_api, std::uint32_t bitrate_kbps, std::uint32_t gop,
                          std::uint32_t fps);

}  // namespace velto::media
