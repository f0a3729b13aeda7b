// x264 behind the encoder-transform layer. Kept apart from the OpenH264
// engine: the two libraries' headers declare the same enumerators.
#include <cstdint>

#include <x264.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "base/log.hpp"
#include "platform/linux/h264_engine.hpp"

namespace velto::platform::linux_backend {

namespace {

constexpr std::string_view log_target = "velto_platform::x264";

void log_x264(void*, int level, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (level <= X264_LOG_ERROR) {
    base::log::error(log_target, "{}", text);
  } else if (level == X264_LOG_WARNING) {
    base::log::warn(log_target, "{}", text);
  } else {
    base::log::debug(log_target, "{}", text);
  }
}

// CODECAPI_AVEncCommonQualityVsSpeed to an x264 preset. The encoder asks
// for 65 up to 60 fps: "superfast" missed a p99 of 12 ms per 1080p picture
// on four threads (measured 11.8 to 14.2 ms), "ultrafast" keeps it (9.3 ms).
const char* preset_for(std::uint32_t quality_vs_speed) {
  if (quality_vs_speed <= 65) return "ultrafast";
  if (quality_vs_speed <= 85) return "superfast";
  return "veryfast";
}

// Slice threads when the caller sets none: half the processors, at most
// four. x264's own choice (one per processor at zero latency) makes a
// 1080p picture slower, not faster, once the capture, the network and the
// rest of the machine want those processors too: on 8 shared cores, p50
// 5.5 ms and p95 7.8 with its 8 slices against 3.7 and 4.6 with 4.
int slice_threads(std::uint32_t requested) {
  if (requested != 0) return static_cast<int>(std::min<std::uint32_t>(requested, 128));
  const unsigned processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(processors / 2, 1u, 4u));
}

WinError x264_failed(const char* call) { return WinError::from_hresult(hresult::fail, call); }

// Constant rate through the VBV: the maximum rate equals the mean and the
// buffer holds one second, which x264 calls CBR.
void set_rate(x264_param_t& p, const H264EngineConfig& c) {
  const auto kbps = [](std::uint32_t bps) { return static_cast<int>(std::max<std::uint32_t>(bps / 1000, 1)); };
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps(c.bitrate);
  p.rc.i_vbv_max_bitrate = kbps(c.max_bitrate != 0 ? c.max_bitrate : c.bitrate);
  p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
  p.i_keyint_max = c.gop != 0 ? static_cast<int>(std::min<std::uint32_t>(c.gop, 1u << 30)) : X264_KEYINT_MAX_INFINITE;
  // Key frames where the interval or the caller asks, not on scene cuts.
  p.i_keyint_min = std::min(p.i_keyint_max, 1);
}

class X264Engine final : public H264Engine {
 public:
  static std::expected<std::unique_ptr<H264Engine>, WinError> open(const H264EngineConfig& c) {
    auto engine = std::unique_ptr<X264Engine>(new X264Engine);
    x264_param_t& p = engine->param_;
    if (x264_param_default_preset(&p, preset_for(c.quality_vs_speed), "zerolatency") < 0) {
      return std::unexpected(x264_failed("x264_param_default_preset failed"));
    }
    p.pf_log = log_x264;
    p.i_log_level = X264_LOG_WARNING;
    p.i_threads = slice_threads(c.threads);
    p.i_width = static_cast<int>(c.width);
    p.i_height = static_cast<int>(c.height);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = c.fps_num;
    p.i_fps_den = c.fps_den;
    p.i_timebase_num = 1;
    p.i_timebase_den = 10'000'000;  // sample times come in 100 ns units
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.i_scenecut_threshold = 0;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;  // SPS and PPS in front of every IDR
    p.b_aud = 0;
    p.b_cabac = c.cabac ? 1 : 0;
    set_rate(p, c);
    const char* profile = c.profile == h264_profile_base   ? "baseline"
                          : c.profile == h264_profile_high ? "high"
                                                           : "main";
    if (x264_param_apply_profile(&p, profile) < 0)
      return std::unexpected(x264_failed("x264_param_apply_profile failed"));
    engine->encoder_ = x264_encoder_open(&p);
    if (engine->encoder_ == nullptr) return std::unexpected(x264_failed("x264_encoder_open failed"));
    // x264 updates the parameters it opened with; reconfiguring starts from those.
    x264_encoder_parameters(engine->encoder_, &p);
    engine->width_ = c.width;
    engine->height_ = c.height;
    return std::unique_ptr<H264Engine>(std::move(engine));
  }

  ~X264Engine() override {
    if (encoder_) x264_encoder_close(encoder_);
  }

  std::expected<void, WinError> reconfigure(const H264EngineConfig& c) override {
    x264_param_t p = param_;
    set_rate(p, c);
    if (x264_encoder_reconfig(encoder_, &p) < 0) return std::unexpected(x264_failed("x264_encoder_reconfig failed"));
    x264_encoder_parameters(encoder_, &param_);
    return {};
  }

  std::expected<std::optional<H264EngineOutput>, WinError> encode(std::span<const std::uint8_t> picture, bool force_idr,
                                                                  std::int64_t pts) override {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 reads its input and never writes it.
    auto* y = const_cast<std::uint8_t*>(picture.data());
    in.img.plane[0] = y;
    in.img.plane[1] = y + std::size_t{width_} * height_;
    in.img.i_stride[0] = static_cast<int>(width_);
    in.img.i_stride[1] = static_cast<int>(width_);
    // Strictly increasing, whatever times the caller sets.
    in.i_pts = std::max<std::int64_t>(pts, last_pts_ + 1);
    last_pts_ = in.i_pts;
    in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return std::unexpected(x264_failed("x264_encoder_encode failed"));
    if (size == 0 || count <= 0) return std::nullopt;
    H264EngineOutput result;
    result.bytes.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < count; ++i) {
      result.bytes.insert(result.bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    result.keyframe = out.b_keyframe != 0;
    return result;
  }

 private:
  X264Engine() = default;
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int64_t last_pts_ = -1;
};

}  // namespace

const H264Library& x264_library() {
  static const H264Library library{
      .name = "x264",
      .input_subtype = MfGuid::VideoFormatNv12,
      .profiles = {h264_profile_main, h264_profile_base, h264_profile_high},
      .cabac = true,
      .open = &X264Engine::open,
  };
  return library;
}

}  // namespace velto::platform::linux_backend
