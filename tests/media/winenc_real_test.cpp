// The Media Foundation encoder over the real encoder transforms of this
// system (x264 and OpenH264), checked with a real decoder: the stream it
// sends decodes picture for picture, starts with an IDR and its parameter
// sets, answers key-frame requests and bitrate changes.

#include <gtest/gtest.h>

#include <random>

#include "media/convert.hpp"
#include "media/nal.hpp"
#include "media/test_pattern.hpp"
#include "media/winenc_loop.hpp"
#include "media/winenc_settings.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/linux/startup.hpp"
#include "tests/media/winenc_fixture.hpp"
#include "tests/support/media/h264_decoder.hpp"

namespace velto::media {
namespace {

using namespace winenc_test;
using platform::linux_backend::SoftwareH264;
using Buf = std::vector<std::uint8_t>;

constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 360;  // not a multiple of 16: the stream crops

struct RealCase {
  const char* name;
  SoftwareH264 transform;
  std::uint8_t profile_idc;
  bool planar;
};
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealTransform : public ::testing::TestWithParam<RealCase> {
 protected:
  WinMfServices services() {
    WinMfServices s;
    s.transforms = platform::linux_backend::make_encoder_transforms({GetParam().transform});
    s.timers = platform::linux_backend::make_timers();
    s.com = platform::linux_backend::make_com();
    s.mf_runtime = platform::linux_backend::make_mf_runtime();
    s.processor = fake.processor;
    s.clock = &fake.clock;
    s.sleeper = &fake.clock;
    return s;
  }
  static WinMfSettings settings(std::uint32_t kbps) {
    auto s = FakeWinMf::settings(width, height, 30);
    s.start_bitrate = kbps;
    s.gop = 300;
    return s;
  }
  WinMfEncoder encoder(std::uint32_t kbps) {
    auto e = set_up_win_mf_encoder(settings(kbps), services(), nullptr);
    if (!e) throw std::runtime_error(e.error().message());
    return std::move(*e);
  }

  // The test pattern as the encoder thread makes it, with fresh noise in
  // the lower quarter when asked (so that the rate matters).
  Buf picture(std::uint64_t n, bool noise) {
    Buf i420(*i420_size(width, height));
    fill_test_pattern_i420(i420, width, height, n);
    if (noise) {
      for (std::size_t i = std::size_t{width} * (height - height / 4); i < std::size_t{width} * height; ++i) {
        i420[i] = static_cast<std::uint8_t>(16 + rng() % 220);
      }
    }
    Buf nv12(i420.size());
    i420_to_nv12(i420, width, height, nv12);
    return nv12;
  }

  FakeWinMf fake;  // the clock and the processor only
  std::mt19937 rng{3};
};

std::vector<Buf> bytes_of(const std::vector<EncodedUnit>& units) {
  std::vector<Buf> out;
  for (const auto& u : units) out.emplace_back(u.data.span().begin(), u.data.span().end());
  return out;
}

TEST_P(RealTransform, SixtyPicturesDecodeBack) {
  auto e = encoder(1500);
  EXPECT_EQ(e.planar_input, GetParam().planar);
  std::vector<EncodedUnit> units;
  for (std::uint64_t n = 0; n < 60; ++n) {
    auto out = e.submit_nv12(picture(n, false), n == 30);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u) << "picture " << n;  // zero latency: one unit per picture
    units.push_back(std::move(out->front()));
  }

  EXPECT_TRUE(units[0].keyframe);
  // One IDR slice, or one per thread.
  EXPECT_TRUE(nal_summary(units[0].data).starts_with("sps=1 pps=1 sei=0 idr=")) << nal_summary(units[0].data);
  const auto sps = first_sps_rbsp(units[0].data);
  ASSERT_TRUE(sps);
  EXPECT_EQ((*sps)[0], GetParam().profile_idc);
  if (GetParam().profile_idc == 66) {
    EXPECT_TRUE((*sps)[1] & 0x40) << "constraint_set1";
  }
  // The forced key frame comes on the picture that asked for it, with its parameter sets.
  EXPECT_FALSE(units[29].keyframe);
  EXPECT_TRUE(units[30].keyframe);
  EXPECT_TRUE(nal_summary(units[30].data).starts_with("sps=1 pps=1 sei=0 idr=")) << nal_summary(units[30].data);
  EXPECT_FALSE(units[31].keyframe);
  for (const auto& unit : units) {
    for (const auto& nal : scan_annexb(unit.data)) {
      // Every unit behind a four-byte start code; no SEI, delimiter or filler.
      const auto at = static_cast<std::size_t>(nal.data.data() - unit.data.data());
      ASSERT_GE(at, 4u);
      EXPECT_EQ(Buf(unit.data.data() + at - 4, unit.data.data() + at), (Buf{0, 0, 0, 1}));
      EXPECT_NE(nal.kind, NalKind::Sei);
      EXPECT_NE(nal.kind, NalKind::Aud);
      EXPECT_NE(nal.nal_type, 12);
    }
  }

  const auto decoded = test::decode_all(bytes_of(units));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 60u);
  for (const auto& p : *decoded) {
    EXPECT_EQ(p.width, static_cast<int>(width));
    EXPECT_EQ(p.height, static_cast<int>(height));
  }
  // The pictures are the ones sent (so the input layout was read right).
  const auto sent = picture(45, false);
  double error = 0;
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    error += std::abs(static_cast<int>(sent[i]) - static_cast<int>((*decoded)[45].luma[i]));
  }
  EXPECT_LT(error / (width * height), 4.0);
}

TEST_P(RealTransform, BitrateChangeShowsInTheOutput) {
  auto e = encoder(300);
  const auto bytes_of_pictures = [&](std::uint64_t from, std::uint64_t count) {
    std::size_t total = 0;
    for (std::uint64_t n = from; n < from + count; ++n) {
      auto out = e.submit_nv12(picture(n, true), false);
      if (!out) throw std::runtime_error(out.error().message());
      for (const auto& u : *out) total += u.data.size();
    }
    return total;
  };
  bytes_of_pictures(0, 30);  // the first key frame and the rate control settle
  const auto low = bytes_of_pictures(30, 60);
  // As the encoder loop applies a live change.
  const auto bps = platform::Variant::ui4(bits_per_second(3000));
  ASSERT_TRUE(e.codec_api->set_value(platform::CodecApiProperty::AVEncCommonMeanBitRate, bps));
  ASSERT_TRUE(e.codec_api->set_value(platform::CodecApiProperty::AVEncCommonMaxBitRate, bps));
  bytes_of_pictures(90, 30);
  const auto high = bytes_of_pictures(120, 60);
  EXPECT_GT(high, 3 * low) << "300 kbps: " << low << " bytes, 3000 kbps: " << high << " bytes";
  // Two seconds at 300 kbps are about 75 kB.
  EXPECT_LT(low, 150'000u) << low;
}

INSTANTIATE_TEST_SUITE_P(Transforms, RealTransform,
                         ::testing::Values(RealCase{"x264", SoftwareH264::X264, 77, false},
                                           RealCase{"openh264", SoftwareH264::OpenH264, 66, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealTransforms, OpenH264TakesBaselineWithoutCabac) {
  FakeWinMf fake;
  WinMfServices s = fake.services();
  s.transforms = platform::linux_backend::make_encoder_transforms({SoftwareH264::OpenH264});
  auto e = set_up_win_mf_encoder(FakeWinMf::settings(), s, nullptr);
  ASSERT_TRUE(e) << e.error().message();
  auto type = e->transform->get_output_current_type(0);
  ASSERT_TRUE(type);
  EXPECT_EQ((*type)->get_uint32(platform::MfKey::MtMpeg2Profile), 66u);
  EXPECT_FALSE(
      e->codec_api->set_value(platform::CodecApiProperty::AVEncH264CABACEnable, platform::Variant::boolean(true)));
  EXPECT_EQ(e->input_stream, 0u);  // it does not number its streams
}

TEST(RealTransforms, TheEncoderThreadOverX264) {
  FakeWinMf fake;
  auto settings = FakeWinMf::settings(width, height, 30);
  settings.start_bitrate = 1500;
  EncoderThread thread(fake, settings);
  thread.services.transforms = platform::linux_backend::make_encoder_transforms({SoftwareH264::X264});
  auto report = thread.start();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->capture_mode, "testsrc");
  std::vector<Buf> units;
  for (int i = 0; i < 60; ++i) {
    const auto unit = thread.next();
    EXPECT_EQ(unit.keyframe, i == 0);
    EXPECT_EQ(unit.pts, pass_pts(static_cast<std::uint64_t>(i), 30));
    units.emplace_back(unit.data.span().begin(), unit.data.span().end());
  }
  thread.finish();
  const auto decoded = test::decode_all(units);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 60u);
}

}  // namespace
}  // namespace velto::media
