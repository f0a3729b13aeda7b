/*
 * Turns encoder settings into codec API values. It converts kbps to bits per second and maps the
 * frame rate to a quality-versus-speed level. It applies a low-latency, constant-bitrate
 * configuration without B-pictures.
 */
#include "media/winenc_settings.hpp"

#include <algorithm>
#include <limits>

namespace velto::media {

using platform::CodecApiProperty;
using platform::Variant;

// Computed in 64 bits and clamped: 5,000,000 kbps would be 5×10⁹ bps, which is above the uint32
// maximum, so it gives 4,294,967,295.
std::uint32_t bits_per_second(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(bps);
}

std::uint32_t quality_vs_speed(std::uint32_t fps) { return fps <= 60 ? 65 : 50; }

void apply_codec_settings(platform::CodecApi* codec_api, std::uint32_t bitrate_kbps, std::uint32_t gop,
                          std::uint32_t fps) {
  if (codec_api == nullptr) return;
  // Some encoders take their booleans only as VT_UI4.
  const auto set_bool = [&](CodecApiProperty property) {
    // A property refused as a boolean is tried again as a UI4 of 1. The results of both set_value
    // calls are otherwise ignored.
    if (!codec_api->set_value(property, Variant::boolean(true))) codec_api->set_value(property, Variant::ui4(1));
  };
  const auto set_ui4 = [&](CodecApiProperty property, std::uint32_t value) {
    codec_api->set_value(property, Variant::ui4(value));
  };
  const std::uint32_t bps = bits_per_second(bitrate_kbps);
  set_bool(CodecApiProperty::AVLowLatencyMode);
  set_bool(CodecApiProperty::AVEncCommonLowLatency);
  set_bool(CodecApiProperty::AVEncCommonRealTime);
  set_ui4(CodecApiProperty::AVEncCommonRateControlMode, platform::rate_control_cbr);
  set_ui4(CodecApiProperty::AVEncCommonQualityVsSpeed, quality_vs_speed(fps));
  // Mean and maximum bitrate get the same value, and the GOP size set below is at least 1.
  set_ui4(CodecApiProperty::AVEncCommonMeanBitRate, bps);
  set_ui4(CodecApiProperty::AVEncCommonMaxBitRate, bps);
  set_ui4(CodecApiProperty::AVEncMPVGOPSize, std::max<std::uint32_t>(gop, 1));
  set_ui4(CodecApiProperty::AVEncMPVDefaultBPictureCount, 0);
  set_bool(CodecApiProperty::AVEncH264CABACEnable);
}

}  // namespace velto::media
