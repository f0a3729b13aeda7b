// OpenH264 behind the encoder-transform layer. Kept apart from the x264
// engine: the two libraries' headers declare the same enumerators.
#include <wels/codec_api.h>

#include <fmt/format.h>
#include <algorithm>

#include "platform/linux/h264_engine.hpp"

namespace velto::platform::linux_backend {

namespace {

// Turns an OpenH264 return code into a generic failure whose message names the call and the code.
WinError openh264_failed(const char* call, int code) {
  return WinError::from_hresult(hresult::fail, fmt::format("{} failed ({})", call, code));
}

// OpenH264 takes these settings as int, so values are capped at INT_MAX; e.g. 0xFFFFFFFF becomes
// 2147483647 instead of turning negative.
int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7FFFFFFF)); }

class OpenH264Engine final : public H264Engine {
 public:
  // Creates the encoder, silences its log, lays the config over the library's default parameters
  // and initialises; on any failure the unique_ptr destructor releases an encoder already created.
  static std::expected<std::unique_ptr<H264Engine>, WinError> open(const H264EngineConfig& c) {
    auto engine = std::unique_ptr<OpenH264Engine>(new OpenH264Engine);
    if (const int rc = WelsCreateSVCEncoder(&engine->encoder_); rc != 0 || engine->encoder_ == nullptr) {
      return std::unexpected(openh264_failed("WelsCreateSVCEncoder", rc));
    }
    int trace = WELS_LOG_QUIET;
    engine->encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);

    SEncParamExt p;
    engine->encoder_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(c.width);
    p.iPicHeight = static_cast<int>(c.height);
    // A zero denominator is taken as 1; e.g. 60000/1001 gives about 59.94 frames per second.
    p.fMaxFrameRate = static_cast<float>(c.fps_num) / static_cast<float>(std::max<std::uint32_t>(c.fps_den, 1));
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = clamp_int(c.bitrate);
    // The maximum is never below the target: max_bitrate 0 with bitrate 4,000,000 gives 4,000,000.
    p.iMaxBitrate = clamp_int(std::max(c.max_bitrate, c.bitrate));
    // Every picture in is a picture out, as the caller's pacing expects.
    p.bEnableFrameSkip = false;
    // With no picture skipped, only the quantiser can hold the rate: give it the whole range.
    p.iMinQp = 1;
    p.iMaxQp = 51;
    p.uiIntraPeriod = c.gop;
    // The same identifiers in every IDR, so that cached parameter sets stay valid.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    // Entropy mode 0 is CAVLC, in line with the baseline profile and the library entry's cabac =
    // false.
    p.iEntropyCodingModeFlag = 0;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    // quality_vs_speed up to 65 picks low complexity, 66 to 85 medium, above 85 high; e.g. 70
    // gives MEDIUM_COMPLEXITY.
    p.iComplexityMode = c.quality_vs_speed <= 65   ? LOW_COMPLEXITY
                        : c.quality_vs_speed <= 85 ? MEDIUM_COMPLEXITY
                                                   : HIGH_COMPLEXITY;
    // At most 16 threads; the same count sets the slice split below.
    const auto threads = static_cast<unsigned short>(std::min<std::uint32_t>(c.threads, 16));
    p.iMultipleThreadIdc = threads;
    // The single spatial layer is given the same size, frame rate and bitrates as the picture-wide
    // settings.
    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    // One slice per thread lets the threads share a picture.
    if (threads > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = threads;
    } else {
      layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (const int rc = engine->encoder_->InitializeExt(&p); rc != 0) {
      return std::unexpected(openh264_failed("ISVCEncoder::InitializeExt", rc));
    }
    // Set after initialisation; it must match the I420 plane layout that encode() points the
    // encoder at.
    int format = videoFormatI420;
    engine->encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    engine->width_ = c.width;
    engine->height_ = c.height;
    // Kept so reconfigure can tell whether a new maximum raises or lowers the one in force.
    engine->max_bitrate_ = p.iMaxBitrate;
    return std::unique_ptr<H264Engine>(std::move(engine));
  }

  ~OpenH264Engine() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }

  // Changes bitrates and IDR interval in place; picture size and frame rate stay as opened.
  std::expected<void, WinError> reconfigure(const H264EngineConfig& c) override {
    const int bitrate = clamp_int(c.bitrate);
    const int max_bitrate = clamp_int(std::max(c.max_bitrate, c.bitrate));
    // OpenH264 refuses a target above the maximum in force: raise the
    // maximum first, or lower the target first.
    const auto set_max = [&]() -> std::expected<void, WinError> {
      SBitrateInfo max{SPATIAL_LAYER_0, max_bitrate};
      if (const int rc = encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max); rc != 0) {
        return std::unexpected(openh264_failed("ISVCEncoder::SetOption(ENCODER_OPTION_MAX_BITRATE)", rc));
      }
      return {};
    };
    const auto set_target = [&]() -> std::expected<void, WinError> {
      SBitrateInfo rate{SPATIAL_LAYER_ALL, bitrate};
      if (const int rc = encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate); rc != 0) {
        return std::unexpected(openh264_failed("ISVCEncoder::SetOption(ENCODER_OPTION_BITRATE)", rc));
      }
      return {};
    };
    // E.g. a maximum going from 6 to 8 Mbps is set before the target; going from 8 to 6 Mbps, the
    // target is set first. An equal maximum counts as raising.
    const bool raising = max_bitrate >= max_bitrate_;
    if (auto done = raising ? set_max() : set_target(); !done) return done;
    if (auto done = raising ? set_target() : set_max(); !done) return done;
    // Stored only after both settings succeed, so a failure leaves the last accepted maximum as
    // the point of comparison.
    max_bitrate_ = max_bitrate;
    int period = clamp_int(c.gop);
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period); rc != 0) {
      return std::unexpected(openh264_failed("ISVCEncoder::SetOption(ENCODER_OPTION_IDR_INTERVAL)", rc));
    }
    return {};
  }

  std::expected<std::optional<H264EngineOutput>, WinError> encode(std::span<const std::uint8_t> picture, bool force_idr,
                                                                  std::int64_t pts) override {
    if (force_idr) encoder_->ForceIntraFrame(true);
    SSourcePicture in{};
    in.iColorFormat = videoFormatI420;
    in.iPicWidth = static_cast<int>(width_);
    in.iPicHeight = static_cast<int>(height_);
    // OpenH264 reads its input and never writes it.
    auto* y = const_cast<unsigned char*>(picture.data());
    // I420 is a full-size luma plane followed by two quarter-size chroma planes; e.g. 1920x1080
    // puts U at byte 2,073,600 and V at 2,592,000, with chroma rows 960 bytes wide.
    const std::size_t luma = std::size_t{width_} * height_;
    in.pData[0] = y;
    in.pData[1] = y + luma;
    in.pData[2] = y + luma + luma / 4;
    in.iStride[0] = static_cast<int>(width_);
    in.iStride[1] = in.iStride[2] = static_cast<int>(width_ / 2);
    in.uiTimeStamp = pts / 10'000;  // 100 ns units to milliseconds

    SFrameBSInfo info{};
    if (const int rc = encoder_->EncodeFrame(&in, &info); rc != 0) {
      return std::unexpected(openh264_failed("ISVCEncoder::EncodeFrame", rc));
    }
    // A skipped or invalid frame yields no output rather than an error.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return std::nullopt;
    H264EngineOutput out;
    out.bytes.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
    // Each layer's NAL units lie back to back in its buffer, so their lengths summed give the
    // bytes to copy from pBsBuf.
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.keyframe = info.eFrameType == videoFrameTypeIDR;
    // A frame that produced no bytes is also reported as no output.
    if (out.bytes.empty()) return std::nullopt;
    return out;
  }

 private:
  OpenH264Engine() = default;
  ISVCEncoder* encoder_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int max_bitrate_ = 0;
};

}  // namespace

// One description for the process, built on first use; its open entry creates OpenH264 engines.
const H264Library& openh264_library() {
  static const H264Library library{
      .name = "OpenH264",
      .input_subtype = MfGuid::VideoFormatI420,
      .profiles = {h264_profile_base},
      .cabac = false,
      .open = &OpenH264Engine::open,
  };
  return library;
}

}  // namespace velto::platform::linux_backend
