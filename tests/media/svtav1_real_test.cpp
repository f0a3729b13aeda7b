// The software AV1 road through the installed SVT-AV1 library, checked by a
// real decoder (dav1d): key frames with their sequence header, a forced key
// frame, a bit-rate change, decoded pictures that are the pictures sent, and
// the test-pattern pipeline end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "media/nal.hpp"
#include "media/svtav1_encoder.hpp"
#include "media/svtav1_pipeline.hpp"
#include "media/test_pattern.hpp"
#include "tests/support/media/av1_decoder.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t w = 320, h = 240;

// The moving test picture with fresh noise in its lower quarter, so that the
// rate control has something to spend bits on.
Picture noisy_picture(std::uint64_t n, std::mt19937& rng) {
  Picture p(w * h * 3 / 2);
  fill_test_pattern_i420(p, w, h, n);
  for (std::size_t i = w * h * 3 / 4; i < w * h; ++i) p[i] = static_cast<std::uint8_t>(16 + rng() % 200);
  return p;
}

class SvtAv1RealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = default_svtav1_context();
    if (context.api == nullptr) GTEST_SKIP() << "no SVT-AV1 library";
    context.standby_in_caller = true;  // every step in this thread, in order
  }

  std::unique_ptr<SvtAv1Encoder> make(std::uint32_t kbps, std::uint32_t gop) {
    auto encoder = SvtAv1Encoder::create(w, h, 30, kbps, gop, context);
    EXPECT_TRUE(encoder) << encoder.error();
    return encoder ? std::move(*encoder) : nullptr;
  }

  // Encodes picture n and decodes what comes out; records the units.
  void step(SvtAv1Encoder& encoder, bool key = false) {
    auto out = encoder.encode(noisy_picture(n++, rng), key);
    ASSERT_TRUE(out) << out.error();
    for (const auto& packet : *out) {
      auto picture = decoder.decode(packet.data);
      ASSERT_TRUE(picture) << picture.error() << " at unit " << units.size();
      EXPECT_EQ(picture->width, static_cast<int>(w));
      EXPECT_EQ(picture->key, packet.key) << "unit " << units.size();
      if (packet.key) {
        EXPECT_TRUE(av1_has_sequence_header(packet.data)) << "unit " << units.size();
      }
      units.push_back(packet);
    }
  }

  std::vector<std::size_t> key_units() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (units[i].key) out.push_back(i);
    }
    return out;
  }

  SvtAv1Context context;
  test::Av1Decoder decoder;
  std::mt19937 rng{7};
  std::uint64_t n = 0;
  std::vector<SvtAv1Packet> units;
};

TEST_F(SvtAv1RealTest, KeyFramesComeAtTheIntervalWithTheirSequenceHeader) {
  auto encoder = make(500, 30);
  ASSERT_TRUE(encoder);
  for (int i = 0; i < 65; ++i) step(*encoder);
  // One picture stays inside the library.
  EXPECT_EQ(units.size(), 64u);
  EXPECT_EQ(key_units(), (std::vector<std::size_t>{0, 30, 60}));
}

TEST_F(SvtAv1RealTest, AForcedKeyFrameComesWithTheNextPicture) {
  auto encoder = make(500, 300);
  ASSERT_TRUE(encoder);
  for (int i = 0; i < 20; ++i) step(*encoder);
  const std::size_t asked_at = units.size();
  step(*encoder, true);
  // Normally out with the next picture; a slow first picture of the new
  // instance comes with the one after.
  for (int i = 0; i < 3 && key_units().size() < 2; ++i) step(*encoder);
  ASSERT_EQ(key_units().size(), 2u);
  EXPECT_LE(key_units()[1], asked_at + 2);
  // The stream goes on decoding after the move, without a gap: the old
  // instance gave its last picture on the way out.
  for (int i = 0; i < 10; ++i) step(*encoder);
  EXPECT_GE(units.size(), n - 3);
}

TEST_F(SvtAv1RealTest, ABitRateChangeTakesEffect) {
  auto encoder = make(1500, 300);
  ASSERT_TRUE(encoder);
  auto bytes_of = [&](std::size_t from, std::size_t to) {
    std::size_t sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += units[i].data.size();
    return sum;
  };
  for (int i = 0; i < 61; ++i) step(*encoder);
  encoder->set_bitrate(4000);
  const std::size_t changed_at = units.size();
  for (int i = 0; i < 61; ++i) step(*encoder);
  // The old instance gave its last picture when the stream moved.
  ASSERT_GE(units.size(), 118u);
  EXPECT_EQ(key_units().size(), 2u);
  EXPECT_LE(key_units().back(), changed_at + 3);
  // Leave the first second of each rate out: CBR settles over it.
  // Kbit/s over one second at 30 pictures a second.
  const double before = static_cast<double>(bytes_of(30, 60)) * 8 / 1000;
  const double after = static_cast<double>(bytes_of(changed_at + 30, changed_at + 60)) * 8 / 1000;
  EXPECT_NEAR(before, 1500, 500);
  EXPECT_NEAR(after, 4000, 1200);
}

// Two moving pictures at 720p, where the library's fast presets stop
// refreshing blocks: the test picture, whose ramps move in at the right
// edge, and a square crossing a still background and changing its shade,
// drawn straight in I420 on even rows and columns.
struct MovingPicture {
  const char* name;
  void (*draw)(Picture& picture, std::uint32_t width, std::uint32_t height, std::uint64_t n);
};

void draw_test_picture(Picture& p, std::uint32_t width, std::uint32_t height, std::uint64_t n) {
  fill_test_pattern_i420(p, width, height, n);
}

void draw_square(Picture& p, std::uint32_t width, std::uint32_t height, std::uint64_t n) {
  const std::size_t cw = width / 2, luma = std::size_t{width} * height, chroma = cw * (height / 2);
  std::fill(p.begin(), p.begin() + luma, std::uint8_t{40});
  std::fill(p.begin() + luma, p.begin() + luma + chroma, std::uint8_t{140});
  std::fill(p.begin() + luma + chroma, p.end(), std::uint8_t{110});
  const std::uint32_t side = height / 2;
  const std::uint32_t x0 = static_cast<std::uint32_t>(n * 16 % (width - side));
  const std::uint32_t y0 = (height / 8 + static_cast<std::uint32_t>(n * 6 % (height / 4))) & ~1u;
  const auto shade = static_cast<std::uint8_t>(60 + n * 7 % 160);
  for (std::uint32_t y = y0; y < y0 + side; ++y) std::fill_n(p.begin() + y * width + x0, side, shade);
  for (std::uint32_t i = y0 / 2; i < (y0 + side) / 2; ++i) {
    std::fill_n(p.begin() + luma + i * cw + x0 / 2, side / 2, static_cast<std::uint8_t>(255 - shade));
    std::fill_n(p.begin() + luma + chroma + i * cw + x0 / 2, side / 2, shade);
  }
}

// The largest mean distance of a block (size × size) between two planes.
double worst_block(const std::uint8_t* a, const std::uint8_t* b, std::size_t width, std::size_t height,
                   std::size_t size) {
  double worst = 0;
  for (std::size_t by = 0; by + size <= height; by += size) {
    for (std::size_t bx = 0; bx + size <= width; bx += size) {
      double sum = 0;
      for (std::size_t y = by; y < by + size; ++y) {
        for (std::size_t x = bx; x < bx + size; ++x) sum += std::abs(int{a[y * width + x]} - int{b[y * width + x]});
      }
      worst = std::max(worst, sum / static_cast<double>(size * size));
    }
  }
  return worst;
}

// Luma in 16×16 blocks and U in 8×8 ones. V is left out: the test
// picture's V rows step by 127 levels every 128 rows, a step that a fast
// preset codes coarsely in chroma where nothing is stale.
double worst_block_distance(const Picture& decoded, const Picture& sent, std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  return std::max(worst_block(decoded.data(), sent.data(), width, height, 16),
                  worst_block(decoded.data() + luma, sent.data() + luma, width / 2, height / 2, 8));
}

class SvtAv1RealPictureTest : public ::testing::TestWithParam<MovingPicture> {};

// A viewer's decoder shows the pictures that were sent, block by block, also
// across a rate change and a forced key frame (both move the stream to
// another instance).
TEST_P(SvtAv1RealPictureTest, EveryDecodedPictureIsThePictureSent) {
  SvtAv1Context context = default_svtav1_context();
  if (context.api == nullptr) GTEST_SKIP() << "no SVT-AV1 library";
  context.standby_in_caller = true;
  constexpr std::uint32_t width = 1280, height = 720;
  constexpr std::size_t pictures = 80;
  auto encoder = SvtAv1Encoder::create(width, height, 30, 4000, 900, context);
  ASSERT_TRUE(encoder) << encoder.error();
  test::Av1Decoder decoder;
  Picture picture(width * height * 3 / 2), sent(picture.size());
  auto distance_to = [&](const Picture& decoded, std::size_t n) {
    GetParam().draw(sent, width, height, n);
    return worst_block_distance(decoded, sent, width, height);
  };
  std::size_t units = 0, keys = 0;
  double worst = 0;
  for (std::size_t n = 0; n < pictures; ++n) {
    if (n == 40) (*encoder)->set_bitrate(6000);
    GetParam().draw(picture, width, height, n);
    auto out = (*encoder)->encode(picture, n == 70);
    ASSERT_TRUE(out) << out.error();
    for (const auto& packet : *out) {
      auto decoded = decoder.decode(packet.data);
      ASSERT_TRUE(decoded) << decoded.error() << " at unit " << units;
      ASSERT_EQ(decoded->i420.size(), picture.size());
      // Units come in picture order; a move whose old instance did not
      // finish in time may have lost one, so the closest of the next few
      // pictures is the one this unit shows.
      constexpr double limit = 16;
      double distance = distance_to(decoded->i420, units);
      for (std::size_t later = units + 1; distance > limit && later <= std::min(n, units + 2); ++later) {
        distance = std::min(distance, distance_to(decoded->i420, later));
      }
      EXPECT_LE(distance, limit) << "unit " << units;
      worst = std::max(worst, distance);
      keys += packet.key ? 1 : 0;
      ++units;
    }
  }
  EXPECT_GE(units, pictures - 4);
  // The start, the new rate, the forced one.
  EXPECT_EQ(keys, 3u);
  RecordProperty("worst_block_distance", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Pictures, SvtAv1RealPictureTest,
                         ::testing::Values(MovingPicture{"TestPicture", draw_test_picture},
                                           MovingPicture{"Square", draw_square}),
                         [](const auto& info) { return std::string(info.param.name); });

// The test-pattern form as the engine meets it: paced units, a key-frame
// request served by the ready instance on its helper thread, and a stop
// that closes the units channel.
TEST(SvtAv1RealPipeline, TheTestPatternStreamsAndStops) {
  if (svtav1_api() == nullptr) GTEST_SKIP() << "no SVT-AV1 library";
  const EncodeSettings settings{
      .target = CaptureTarget::TestPattern{}, .width = w, .height = h, .fps = 30, .bitrate = 500, .gop = 900};
  auto started = start_svt_pipeline(settings);
  ASSERT_TRUE(started) << started.error().message();
  VideoPipeline pipeline = std::move(*started);
  EXPECT_EQ(pipeline.description(),
            "svtav1_ffi width=320 height=240 fps=30 bitrate=500 gop=900 rtc=1 preset=13 rc=cbr pred-struct=low-delay");
  EXPECT_EQ(pipeline.codec(), VideoCodec::Av1);
  auto units = pipeline.take_units();
  ASSERT_TRUE(units);
  test::Av1Decoder decoder;

  std::vector<AccessUnit> got;
  auto receive = [&] {
    auto unit = units->recv_for(10s);
    EXPECT_TRUE(unit) << "no unit within 10 s";
    if (!unit) return false;
    auto picture = decoder.decode(unit->data);
    EXPECT_TRUE(picture) << picture.error();
    got.push_back(std::move(*unit));
    return true;
  };
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(receive());
  EXPECT_TRUE(got[0].keyframe);
  EXPECT_EQ(got[0].pts, 33'333'333u);
  EXPECT_EQ(got[1].pts, 66'666'666u);
  // By now the ready instance is up (it started with the pipeline); a
  // request must give a key frame within a few frames.
  pipeline.keyframe_request()->store(true);
  const std::size_t asked = got.size();
  bool key = false;
  while (!key && got.size() < asked + 30) {
    ASSERT_TRUE(receive());
    key = got.back().keyframe;
  }
  EXPECT_TRUE(key);
  // Seen at the next cycle, out with the picture after, behind what the pacer holds.
  EXPECT_LE(got.size() - asked, 6u) << "frames until the key frame";

  stop_svt_pipeline(std::get<VideoPipeline::SvtAv1>(pipeline.form));
  // What the pacer held comes out, then the channel closes.
  while (units->recv_for(5s)) {
  }
  EXPECT_TRUE(units->is_closed());
  EXPECT_GE(pipeline.stats().frames, got.size());
  stop_svt_pipeline(std::get<VideoPipeline::SvtAv1>(pipeline.form));  // again: nothing to do
}

}  // namespace
}  // namespace velto::media
