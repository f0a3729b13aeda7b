// The software AV1 road through the installed SVT-AV1 library, checked by a
// real decoder (dav1d): key frames with their sequence header, a forced key
// frame, a bit-rate change, and the test-pattern pipeline end to end.

#include <gtest/gtest.h>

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
