// The codec properties and the output side of the Media Foundation
// encoder against scripted transforms.

#include <gtest/gtest.h>

#include "media/winenc_settings.hpp"
#include "tests/media/winenc_fixture.hpp"

namespace velto::media {
namespace {

using namespace winenc_test;
using platform::CodecApiProperty;
using platform::MfGuid;
using platform::Variant;
namespace mf_e = platform::mf_e;
namespace hresult = platform::hresult;
using Buf = std::vector<std::uint8_t>;
using Values = std::vector<std::pair<CodecApiProperty, Variant>>;

// Copies the bytes of a unit into a vector so that EXPECT_EQ can compare them element by element
// and print them on failure.
Buf bytes_of(const base::Bytes& b) { return Buf(b.span().begin(), b.span().end()); }

// The kbps value is multiplied by 1000 and clamped to 32 bits. 4'294'967 gives 4'294'967'000,
// which still fits. 4'294'968 would give 4'294'968'000, above 4'294'967'295, so it saturates. For
// quality_vs_speed the step lies between 60 and 61: up to 60 gives 65, above gives 50.
TEST(CodecSettings, BitsPerSecondSaturates) {
  EXPECT_EQ(bits_per_second(0), 0u);
  EXPECT_EQ(bits_per_second(6000), 6'000'000u);
  EXPECT_EQ(bits_per_second(4'294'967), 4'294'967'000u);
  EXPECT_EQ(bits_per_second(4'294'968), 0xFFFFFFFFu);
  EXPECT_EQ(quality_vs_speed(60), 65u);
  EXPECT_EQ(quality_vs_speed(61), 50u);
}

TEST(CodecSettings, PropertiesInOrder) {
  FakeWinMf f;
  auto t = f.mf->add_transform(FakeTransformSpec{});
  auto codec = *t->query_codec_api();
  // Traced through the expectations: 6000 becomes 6'000'000 for both mean and max bit rate, the 0
  // shows up as a GOP size of 1, and 120 is above 60, so quality-vs-speed is 50. codec_values
  // holds the values in the order they were set, so the list also fixes the call order.
  apply_codec_settings(codec.get(), 6000, 0, 120);
  EXPECT_EQ(t->codec_values(), (Values{{CodecApiProperty::AVLowLatencyMode, Variant::boolean(true)},
                                       {CodecApiProperty::AVEncCommonLowLatency, Variant::boolean(true)},
                                       {CodecApiProperty::AVEncCommonRealTime, Variant::boolean(true)},
                                       {CodecApiProperty::AVEncCommonRateControlMode, Variant::ui4(0)},
                                       {CodecApiProperty::AVEncCommonQualityVsSpeed, Variant::ui4(50)},
                                       {CodecApiProperty::AVEncCommonMeanBitRate, Variant::ui4(6'000'000)},
                                       {CodecApiProperty::AVEncCommonMaxBitRate, Variant::ui4(6'000'000)},
                                       {CodecApiProperty::AVEncMPVGOPSize, Variant::ui4(1)},
                                       {CodecApiProperty::AVEncMPVDefaultBPictureCount, Variant::ui4(0)},
                                       {CodecApiProperty::AVEncH264CABACEnable, Variant::boolean(true)}}));
  apply_codec_settings(nullptr, 6000, 0, 120);  // no codec interface: nothing happens
}

TEST(CodecSettings, RefusedBooleansAreTriedAsNumbersAndRefusalsSkipped) {
  FakeWinMf f;
  // The transform refuses every VT_BOOL value and always refuses the two listed properties,
  // whatever the variant type.
  auto t = f.mf->add_transform(FakeTransformSpec{
      .refused_properties = {CodecApiProperty::AVEncCommonRateControlMode, CodecApiProperty::AVEncH264CABACEnable},
      .refuses_bool_variants = true});
  // 500 kbps becomes 500'000, the GOP of 90 passes through unchanged, and 30 is at most 60, so
  // quality-vs-speed is 65.
  apply_codec_settings(t->query_codec_api()->get(), 500, 90, 30);
  // Refused properties leave no value behind, so the rate control mode and CABAC are missing here.
  // Every boolean reappears as ui4(1) after its VT_BOOL attempt was refused.
  EXPECT_EQ(t->codec_values(), (Values{{CodecApiProperty::AVLowLatencyMode, Variant::ui4(1)},
                                       {CodecApiProperty::AVEncCommonLowLatency, Variant::ui4(1)},
                                       {CodecApiProperty::AVEncCommonRealTime, Variant::ui4(1)},
                                       {CodecApiProperty::AVEncCommonQualityVsSpeed, Variant::ui4(65)},
                                       {CodecApiProperty::AVEncCommonMeanBitRate, Variant::ui4(500'000)},
                                       {CodecApiProperty::AVEncCommonMaxBitRate, Variant::ui4(500'000)},
                                       {CodecApiProperty::AVEncMPVGOPSize, Variant::ui4(90)},
                                       {CodecApiProperty::AVEncMPVDefaultBPictureCount, Variant::ui4(0)}}));
  // CABAC: VT_BOOL, then VT_UI4, both refused; the rate control mode once.
  EXPECT_EQ(f.mf->script().calls_named("ICodecAPI::SetValue").size(), 14u);
}

// Fixture whose constructor takes a transform spec, so derived fixtures can script a different
// transform. The default is an H.264 transform with default behaviour.
class CollectOutput : public ::testing::Test {
 protected:
  // transform is built from f.mf in the initializer list, so f must stay declared before
  // transform.
  explicit CollectOutput(FakeTransformSpec spec = {}) : transform(f.mf->add_transform(std::move(spec))) {}
  FakeWinMf f;
  std::shared_ptr<FakeTransform> transform;
};

// The first output holds three NAL units with three-byte start codes; each start code is widened
// to four bytes. The byte after profile 66 in the SPS gets 0x40 set, and the IDR slice (0x65)
// marks the unit as a key frame. In the second output the SEI (0x06) is dropped and only the
// non-IDR slice (0x41) is kept.
TEST_F(CollectOutput, RewritesIntoTheReusedSample) {
  auto e = f.encoder();
  transform->queue_output(
      FakeOutput::sample({0, 0, 1, 0x67, 66, 0x00, 0x1F, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}));
  transform->queue_output(FakeOutput::sample({0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A}));
  std::vector<EncodedUnit> units;
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_FALSE(e.collect_output(units));  // need more input
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(bytes_of(units[0].data),
            (Buf{0, 0, 0, 1, 0x67, 66, 0x40, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(bytes_of(units[1].data), (Buf{0, 0, 0, 1, 0x41, 0x9A}));
  EXPECT_FALSE(units[1].keyframe);
  // The SPS and PPS seen in the first output are kept on the encoder.
  ASSERT_TRUE(e.parameter_sets);
  // One sample for every output; its length is reset before each use, and
  // no other sample or buffer is made.
  EXPECT_EQ(f.mf->script().calls_named("IMFMediaBuffer::SetCurrentLength").size(), 3u);
  EXPECT_EQ(f.mf->script().calls_named("MFCreateSample").size(), 0u);
  EXPECT_EQ(f.mf->script().calls_named("MFCreateMemoryBuffer").size(), 0u);
}

// Each stream change is answered by GetOutputAvailableType and SetOutputType, then by one more
// ProcessOutput in the same call. That retry meets the second stream change, so the call
// renegotiates and returns false without reaching the sample. The next call delivers the sample.
TEST_F(CollectOutput, TwoStreamChangesEndTheCall) {
  auto e = f.encoder();
  transform->queue_output(FakeOutput::stream_change(), 2);
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  std::vector<EncodedUnit> units;
  EXPECT_FALSE(e.collect_output(units));
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::ProcessOutput").size(), 2u);
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::GetOutputAvailableType").size(), 2u);
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::SetOutputType").size(), 2u);
  EXPECT_TRUE(e.collect_output(units));
  ASSERT_EQ(units.size(), 1u);
}

// After a single stream change, the retry in the same call already finds the sample and returns
// true.
TEST_F(CollectOutput, OneStreamChangeIsFollowedAtOnce) {
  auto e = f.encoder();
  transform->queue_output(FakeOutput::stream_change());
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  std::vector<EncodedUnit> units;
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_EQ(units.size(), 1u);
}

// A failed ProcessOutput returns false. A success without a sample returns true but adds no unit.
TEST_F(CollectOutput, FailuresAndEmptySuccesses) {
  auto e = f.encoder();
  std::vector<EncodedUnit> units;
  transform->queue_output(FakeOutput::failure(hresult::fail));
  EXPECT_FALSE(e.collect_output(units));
  transform->queue_output(FakeOutput::success_without_sample());
  EXPECT_TRUE(e.collect_output(units));
  // A lost lock loses that output only.
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  // The fake's Lock fails on its next use, and the queued sample is then dropped while the call
  // still reports success.
  f.mf->script().fail("IMFMediaBuffer::Lock", failure(hresult::fail));
  EXPECT_TRUE(e.collect_output(units));
  // An output with no bytes, or with no picture, is not sent.
  transform->queue_output(FakeOutput::sample({}));
  EXPECT_TRUE(e.collect_output(units));
  // This output holds only an access unit delimiter, so no unit is added.
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x09, 0xF0}));
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_TRUE(units.empty());
}

// With the kept sample and buffer reset, a new buffer is made at output_buffer_size. With the
// default 64x64 settings that is 64 * 64 = 4096.
TEST_F(CollectOutput, FreshSampleWhenNoneIsKept) {
  auto e = f.encoder();
  e.output_sample.reset();
  e.output_buffer.reset();
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  std::vector<EncodedUnit> units;
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_EQ(f.mf->script().calls_named("MFCreateMemoryBuffer"),
            (std::vector<std::string>{"MFCreateMemoryBuffer(4096)"}));
  // A sample that cannot be made ends the drain.
  f.mf->script().fail("MFCreateSample", failure(hresult::out_of_memory));
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  EXPECT_FALSE(e.collect_output(units));
  // A failure to attach the buffer to a new sample also ends the drain with false.
  f.mf->script().fail("IMFSample::AddBuffer", failure(hresult::out_of_memory));
  EXPECT_FALSE(e.collect_output(units));
  // Only the unit from the first, successful drain was added.
  EXPECT_EQ(units.size(), 1u);
}

// The stream info sets provides_samples, so the encoder passes no sample of its own and reads the
// transform's sample instead.
class CollectProvided : public CollectOutput {
 protected:
  CollectProvided()
      : CollectOutput(FakeTransformSpec{.stream_info = {platform::mft_output_stream::provides_samples, 0, 0}}) {}
};

TEST_F(CollectProvided, TheEncoderGivesItsOwnSamples) {
  auto e = f.encoder();
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  transform->queue_output(FakeOutput::success_without_sample());
  std::vector<EncodedUnit> units;
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_TRUE(e.collect_output(units));
  EXPECT_EQ(units.size(), 1u);
  EXPECT_EQ(f.mf->script().calls_named("MFCreateSample").size(), 0u);
}

// AV1 transform with no H.264 profiles; its output type carries a sequence header.
class CollectAv1 : public CollectOutput {
 protected:
  CollectAv1()
      : CollectOutput(FakeTransformSpec{
            .output_subtype = MfGuid::VideoFormatAv1, .profiles = {}, .sequence_header = {0x0A, 0x01, 0x01}}) {}
  WinMfSettings av1() {
    auto s = FakeWinMf::settings();
    s.codec = VideoCodec::Av1;
    return s;
  }
};

// Key frames get the current sequence header in front of them; the delta frame does not. The
// stream change yields no unit, so four outputs give three units. The while loop drains until
// collect_output returns false.
TEST_F(CollectAv1, KeyFramesGetTheLatestSequenceHeader) {
  auto e = f.encoder(av1());
  const Buf key = {0x12, 0x00, 0x32, 0x02, 0x10, 0x20};
  transform->queue_output(FakeOutput::sample(key, true));
  transform->queue_output(FakeOutput::sample({0x12, 0x00, 0x32, 0x02, 0x30, 0x21}, false));
  // A stream change brings a new sequence header with the new type.
  transform->queue_output(FakeOutput{FakeOutput::Kind::StreamChange, {0x0A, 0x01, 0x02}, false, 0});
  transform->queue_output(FakeOutput::sample(key, true));
  std::vector<EncodedUnit> units;
  while (e.collect_output(units)) {
  }
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(bytes_of(units[0].data), (Buf{0x0A, 0x01, 0x01, 0x12, 0x00, 0x32, 0x02, 0x10, 0x20}));
  EXPECT_EQ(bytes_of(units[1].data), (Buf{0x12, 0x00, 0x32, 0x02, 0x30, 0x21}));
  EXPECT_EQ(bytes_of(units[2].data), (Buf{0x0A, 0x01, 0x02, 0x12, 0x00, 0x32, 0x02, 0x10, 0x20}));
  EXPECT_TRUE(units[2].keyframe);
}

}  // namespace
}  // namespace velto::media
