#include "tests/support/media/test_h264_encoder.hpp"

// x264.h needs the fixed-width integer types declared first.
#include <cstdint>

#include <x264.h>

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "tests/support/media/test_picture.hpp"

namespace velto::test {
namespace {

struct ProfileLevel {
  std::uint8_t profile = 0;
  std::uint8_t constraints = 0;
  std::uint8_t level = 0;
};

constexpr std::uint8_t kBaseline = 0x42;
constexpr std::uint8_t kMain = 0x4d;
constexpr std::uint8_t kConstraintSet0 = 0x80, kConstraintSet1 = 0x40, kConstraintSet2 = 0x20;

ProfileLevel parse_profile_level_id(const std::string& text) {
  const auto bad = [&text](const char* why) {
    return std::invalid_argument("profile-level-id \"" + text + "\": " + why);
  };
  if (text.size() != 6) throw bad("needs six hex digits");
  std::array<std::uint8_t, 3> b{};
  for (std::size_t i = 0; i < 3; ++i) {
    const char* first = text.data() + 2 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, b[i], 16);
    if (ec != std::errc() || end != first + 2) throw bad("needs six hex digits");
  }
  const ProfileLevel pl{b[0], b[1], b[2]};
  if (pl.profile == kBaseline) {
    // x264's baseline uses no FMO, ASO or redundant slices: it is always
    // Constrained Baseline, so set1 must be claimed; set0 is true too, and
    // set2 is checked against the SPS once the encoder is open.
    if ((pl.constraints & kConstraintSet1) == 0) throw bad("only Constrained Baseline (constraint_set1) is made");
    if ((pl.constraints & ~(kConstraintSet0 | kConstraintSet1 | kConstraintSet2)) != 0) {
      throw bad("unsupported constraint flags");
    }
  } else if (pl.profile == kMain) {
    // Main uses CABAC here, so it conforms to neither Baseline nor Extended.
    if ((pl.constraints & ~kConstraintSet1) != 0) throw bad("Main takes no constraint flag but set1");
  } else {
    throw bad("only Constrained Baseline (42) and Main (4d) are supported");
  }
  if (pl.level == 0) throw bad("level 0");
  return pl;
}

// Exp-Golomb reader over an RBSP (emulation prevention already removed).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> bit() {
    if (pos_ >= bytes_.size() * 8) return std::nullopt;
    const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      const auto b = bit();
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    std::uint64_t value = 1;
    for (int i = 0; i < zeros; ++i) {
      const auto b = bit();
      if (!b) return std::nullopt;
      value = (value << 1) | *b;
    }
    return static_cast<std::uint32_t>(value - 1);
  }
  bool skip_ue(int count = 1) {
    for (int i = 0; i < count; ++i) {
      if (!ue()) return false;
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> rbsp_of(std::span<const std::uint8_t> nal_payload) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (const auto b : nal_payload) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// direct_8x8_inference_flag of a Baseline or Main SPS (the bytes after the NAL header).
std::optional<bool> direct_8x8_inference(std::span<const std::uint8_t> sps_payload) {
  const auto rbsp = rbsp_of(sps_payload);
  if (rbsp.size() < 3) return std::nullopt;
  BitReader r{std::span<const std::uint8_t>(rbsp).subspan(3)};
  if (!r.skip_ue(2)) return std::nullopt;  // seq_parameter_set_id, log2_max_frame_num_minus4
  const auto poc_type = r.ue();
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    if (!r.skip_ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!r.bit() || !r.skip_ue(2)) return std::nullopt;  // flag, two se(v) (same length as ue)
    const auto cycle = r.ue();
    if (!cycle || *cycle > 255 || !r.skip_ue(static_cast<int>(*cycle))) return std::nullopt;
  }
  if (!r.skip_ue() || !r.bit() || !r.skip_ue(2)) return std::nullopt;  // refs, gaps, width, height
  const auto frame_mbs_only = r.bit();
  if (!frame_mbs_only || (*frame_mbs_only == 0 && !r.bit())) return std::nullopt;
  const auto direct = r.bit();
  if (!direct) return std::nullopt;
  return *direct == 1;
}

// Offset of the NAL header behind an Annex B start code, or nothing.
std::optional<std::size_t> header_offset(std::span<const std::uint8_t> nal) {
  if (nal.size() >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) return 3;
  if (nal.size() >= 5 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) return 4;
  return std::nullopt;
}

}  // namespace

struct TestH264Encoder::Impl {
  Options options;
  ProfileLevel wanted;
  x264_t* encoder = nullptr;
  I420Picture picture;
  std::uint64_t index = 0;
  bool force_idr = false;

  ~Impl() {
    if (encoder) x264_encoder_close(encoder);
  }

  // The SPS bytes: the profile and level x264 wrote must be the wanted
  // ones; its constraint flags become the wanted ones (x264 claims set1 for
  // Main and never set2, both of which the options decide).
  void rewrite_sps(std::uint8_t* nal, int size) const {
    const std::span<std::uint8_t> bytes(nal, static_cast<std::size_t>(size));
    const auto at = header_offset(bytes);
    if (!at || bytes.size() < *at + 4) throw std::runtime_error("x264 wrote a short SPS");
    const auto payload = bytes.subspan(*at + 1);
    if (payload[0] != wanted.profile || payload[2] != wanted.level) {
      throw std::runtime_error("x264 wrote SPS profile/level " + std::to_string(payload[0]) + "/" +
                               std::to_string(payload[2]) + " for " + options.profile_level_id);
    }
    // Neither byte can be zero, so this cannot create or break an emulation-prevention sequence.
    payload[1] = wanted.constraints;
  }
};

TestH264Encoder::TestH264Encoder(Options options) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.wanted = parse_profile_level_id(options.profile_level_id);
  if (options.fps <= 0 || options.kbps <= 0 || options.keyint <= 0) {
    throw std::invalid_argument("H.264 test encoder needs a positive fps, kbps and keyint");
  }
  s.picture = I420Picture(options.width, options.height);

  x264_param_t p;
  if (x264_param_default_preset(&p, options.preset.c_str(), "zerolatency") < 0) {
    throw std::invalid_argument("unknown x264 preset \"" + options.preset + "\"");
  }
  p.i_log_level = X264_LOG_WARNING;
  p.i_threads = 1;
  p.i_lookahead_threads = 1;
  p.i_width = options.width;
  p.i_height = options.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<std::uint32_t>(options.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(options.fps);
  p.b_vfr_input = 0;
  p.i_level_idc = s.wanted.level;
  p.i_keyint_max = options.keyint;
  p.i_scenecut_threshold = 0;  // IDRs only where asked for
  p.b_intra_refresh = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = options.kbps;
  p.rc.i_vbv_max_bitrate = options.kbps;
  p.rc.i_vbv_buffer_size = options.kbps;
  const bool main = s.wanted.profile == kMain;
  // x264 writes profile_idc from the tools it uses: without CABAC (the
  // ultrafast preset) a "main" stream would still say Baseline.
  if (main) p.b_cabac = 1;
  if (x264_param_apply_profile(&p, main ? "main" : "baseline") < 0) {
    throw std::runtime_error("x264 refused the profile");
  }
  s.encoder = x264_encoder_open(&p);
  if (!s.encoder) throw std::runtime_error("x264_encoder_open failed");

  // set2 claims Extended conformance, which needs direct_8x8_inference_flag.
  if (s.wanted.constraints & kConstraintSet2) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(s.encoder, &nals, &count) < 0) throw std::runtime_error("x264_encoder_headers failed");
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS) continue;
      const std::span<const std::uint8_t> bytes(nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload));
      const auto at = header_offset(bytes);
      const auto direct = at ? direct_8x8_inference(bytes.subspan(*at + 1)) : std::nullopt;
      if (!direct || !*direct) {
        throw std::invalid_argument("profile-level-id \"" + options.profile_level_id +
                                    "\": the stream cannot claim constraint_set2");
      }
    }
  }
  s.options = std::move(options);
}

TestH264Encoder::~TestH264Encoder() = default;
TestH264Encoder::TestH264Encoder(TestH264Encoder&&) noexcept = default;
TestH264Encoder& TestH264Encoder::operator=(TestH264Encoder&&) noexcept = default;

EncodedFrame TestH264Encoder::next() {
  auto& s = *impl_;
  draw_moving_picture(s.picture, s.index);

  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = s.picture.y();
  in.img.plane[1] = s.picture.u();
  in.img.plane[2] = s.picture.v();
  in.img.i_stride[0] = s.picture.y_stride();
  in.img.i_stride[1] = in.img.i_stride[2] = s.picture.uv_stride();
  in.i_pts = static_cast<std::int64_t>(s.index);
  in.i_type = s.force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(s.encoder, &nals, &count, &in, &out);
  if (size < 0) throw std::runtime_error("x264_encoder_encode failed");
  // Zero latency: x264 holds no picture back.
  if (size == 0 || count <= 0) throw std::runtime_error("x264 returned no frame");

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type == NAL_SPS) s.rewrite_sps(nals[i].p_payload, nals[i].i_payload);
    bytes.insert(bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  s.force_idr = false;
  EncodedFrame frame{velto::base::Bytes(std::move(bytes)), out.b_keyframe != 0,
                     video_frame_duration(s.index, s.options.fps)};
  ++s.index;
  return frame;
}

void TestH264Encoder::force_keyframe() { impl_->force_idr = true; }

std::uint64_t TestH264Encoder::frame_index() const { return impl_->index; }

}  // namespace velto::test
