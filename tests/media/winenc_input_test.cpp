// The input side of the Media Foundation encoder against scripted
// transforms: samples, their times and key-frame marks, the planar
// rearrangement, the synchronous drain and the asynchronous hand-over.

#include <gtest/gtest.h>

#include "tests/media/winenc_fixture.hpp"
#include "tests/support/gpu_objects.hpp"

namespace velto::media {
namespace {

using namespace winenc_test;
using platform::CodecApiProperty;
using platform::MfGuid;
using platform::Variant;
namespace mf_e = platform::mf_e;
namespace hresult = platform::hresult;
namespace media_event = platform::media_event;
using Buf = std::vector<std::uint8_t>;

// Duration is 10'000'000 / fps in 100 ns units, truncated (60 gives 166'666); fps 0 gives a full
// second, as 1 fps would. A sample's time is index × duration, 2 × 166'666 = 333'332, and a
// product past int64 (2^62 × 10^7) saturates at the maximum.
TEST(SampleTiming, DurationsAndTimes) {
  EXPECT_EQ(sample_duration_100ns(60), 166'666);
  EXPECT_EQ(sample_duration_100ns(30), 333'333);
  EXPECT_EQ(sample_duration_100ns(0), 10'000'000);
  EXPECT_EQ(sample_time_100ns(2, 166'666), 333'332);
  EXPECT_EQ(sample_time_100ns(std::uint64_t{1} << 62, 10'000'000), std::numeric_limits<std::int64_t>::max());
}

class SubmitNv12 : public ::testing::Test {
 protected:
  // The transform is registered before any encoder is made, so set-up finds it; f is declared
  // before transform, so it is built before this initialiser uses f.mf.
  explicit SubmitNv12(FakeTransformSpec spec = {}) : transform(f.mf->add_transform(std::move(spec))) {}
  // Counts the AVEncVideoForceKeyFrame = 1 values the transform received, one per forced key
  // frame.
  std::size_t key_requests() const {
    std::size_t n = 0;
    for (const auto& [property, value] : transform->codec_values()) {
      if (property == CodecApiProperty::AVEncVideoForceKeyFrame && value == Variant::ui4(1)) ++n;
    }
    return n;
  }
  FakeWinMf f;
  std::shared_ptr<FakeTransform> transform;
};

TEST_F(SubmitNv12, FirstSampleIsAKeyFrameAndTimesFollowTheCount) {
  auto e = f.encoder();
  // 6144 bytes: a 64×64 NV12 picture, its luma plus half as much interleaved chroma.
  const Buf frame(64 * 64 * 3 / 2, 0x33);
  for (int i = 0; i < 3; ++i) {
    auto units = e.submit_nv12(frame, false);
    ASSERT_TRUE(units) << units.error().message();
    ASSERT_EQ(units->size(), 1u);
    // Only the first picture comes back as a key frame; later ones do so only when forced.
    EXPECT_EQ((*units)[0].keyframe, i == 0);
  }
  auto forced = e.submit_nv12(frame, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE((*forced)[0].keyframe);
  const auto inputs = transform->inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0].time, 0);
  // Times follow the sample count: index 2 × 166'666 = 333'332 at 60 fps.
  EXPECT_EQ(inputs[2].time, 333'332);
  EXPECT_EQ(inputs[2].duration, 166'666);
  // The first and the forced sample are clean points, and each of them sent one force-key-frame
  // request.
  EXPECT_EQ((std::vector<bool>{inputs[0].clean_point, inputs[1].clean_point, inputs[3].clean_point}),
            (std::vector<bool>{true, false, true}));
  EXPECT_EQ(inputs[0].bytes, frame);
  EXPECT_EQ(key_requests(), 2u);
  EXPECT_EQ(e.samples_in, 4u);
}

class SubmitPlanar : public SubmitNv12 {
 protected:
  // A transform that offers only I420 input makes the encoder rearrange NV12 into planar form
  // before sending.
  SubmitPlanar() : SubmitNv12(FakeTransformSpec{.input_subtypes = {MfGuid::VideoFormatI420}}) {}
};

TEST_F(SubmitPlanar, RearrangesNv12IntoI420) {
  auto e = f.encoder(FakeWinMf::settings(1280, 720, 30));
  ASSERT_TRUE(e.planar_input);
  // 921'600 luma bytes; NV12 follows them with 230'400 interleaved U/V pairs, I420 with 230'400 U
  // bytes and then 230'400 V bytes, 1'382'400 in all.
  const std::size_t luma = 1280 * 720;
  Buf frame(luma * 3 / 2, 0x10);
  for (std::size_t j = 0; j < luma / 4; ++j) {
    frame[luma + 2 * j] = 0xA0;      // U
    frame[luma + 2 * j + 1] = 0xB0;  // V
  }
  ASSERT_TRUE(e.submit_nv12(frame, false));
  // A frame too short to rearrange: the previous picture is sent again.
  ASSERT_TRUE(e.submit_nv12(std::span<const std::uint8_t>(frame).first(100), false));
  const auto inputs = transform->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  const auto& sent = inputs[0].bytes;
  ASSERT_EQ(sent.size(), 1'382'400u);
  // The last luma byte, then U from 921'600 to 1'151'999 and V from 1'152'000 to the end.
  EXPECT_EQ(sent[921'599], 0x10);
  EXPECT_EQ(sent[921'600], 0xA0);  // U plane
  EXPECT_EQ(sent[1'151'999], 0xA0);
  EXPECT_EQ(sent[1'152'000], 0xB0);  // V plane
  EXPECT_EQ(sent.back(), 0xB0);
  EXPECT_EQ(inputs[1].bytes, sent);
}

TEST_F(SubmitPlanar, AShortFirstFrameSendsZeros) {
  auto e = f.encoder(FakeWinMf::settings(64, 64));
  // With no earlier picture to repeat, a short first frame goes out as a full-size frame of zeros.
  ASSERT_TRUE(e.submit_nv12(Buf(10, 0x77), false));
  EXPECT_EQ(transform->inputs()[0].bytes, Buf(64 * 64 * 3 / 2, 0));
}

TEST_F(SubmitNv12, RefusedOnceThenTakenAfterTheDrain) {
  auto e = f.encoder();
  // One waiting output and one not_accepting refusal: the encoder drains the output, then hands
  // the same input over once more.
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x01}));
  f.mf->script().fail("IMFTransform::ProcessInput", failure(mf_e::not_accepting));
  auto units = e.submit_nv12(Buf(64 * 64 * 3 / 2, 0), false);
  ASSERT_TRUE(units) << units.error().message();
  // The waiting output first, then the picture's own.
  ASSERT_EQ(units->size(), 2u);
  // Two calls but one accepted input, so the retry did not send the picture twice.
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::ProcessInput").size(), 2u);
  EXPECT_EQ(transform->inputs().size(), 1u);
}

TEST_F(SubmitNv12, RefusedTwiceFails) {
  auto e = f.encoder();
  // Failing two calls from the first one refuses the retry as well, and the error names the call
  // with the system text and code.
  f.mf->script().fail("IMFTransform::ProcessInput", failure(mf_e::not_accepting), 0, 2);
  auto units = e.submit_nv12(Buf(64 * 64 * 3 / 2, 0), false);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message(),
            "IMFTransform::ProcessInput: The callee is currently not accepting further input. (0xC00D36B5)");
}

TEST_F(SubmitNv12, AnEncoderThatNeverStopsGivingIsReportedFailed) {
  auto e = f.encoder();
  // An output that reports success without a sample, forever: the drain stops after 64
  // ProcessOutput calls and fails rather than looping.
  transform->queue_output(FakeOutput::success_without_sample(), platform::fake::CallScript::forever);
  auto units = e.submit_nv12(Buf(64 * 64 * 3 / 2, 0), false);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message(), "IMFTransform::ProcessOutput: the encoder was still giving output after 64 calls");
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::ProcessOutput").size(), 64u);
}

// name labels the case, call is the fake call made to fail, texture picks submit_texture over
// submit_nv12, and text is the label the error must begin with.
struct SampleFailure {
  const char* name;
  const char* call;
  bool texture;
  std::string text;
};
// gtest prints the parameter by its name and not as raw bytes.
void PrintTo(const SampleFailure& c, std::ostream* os) { *os << c.name; }

class SampleFailures : public ::testing::TestWithParam<SampleFailure> {};

TEST_P(SampleFailures, NameTheCall) {
  const auto& c = GetParam();
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{});
  auto e = f.encoder();
  // Scripted after set-up, so only the submission meets the failure.
  f.mf->script().fail(c.call, failure(hresult::out_of_memory));
  const auto units = c.texture ? e.submit_texture(velto::test::small_nv12_texture(), false)
                               : e.submit_nv12(Buf(64 * 64 * 3 / 2, 0), false);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message(),
            c.text + ": Not enough memory resources are available to complete this operation. (0x8007000E)");
}

// The texture cases run through submit_texture; in the last one the failing fake call is
// IMFSample::AddBuffer, but the encoder labels it with (DXGI).
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleFailures,
    ::testing::Values(SampleFailure{"buffer", "MFCreateMemoryBuffer", false, "MFCreateMemoryBuffer"},
                      SampleFailure{"lock", "IMFMediaBuffer::Lock", false, "IMFMediaBuffer::Lock"},
                      SampleFailure{"sample", "MFCreateSample", false, "MFCreateSample"},
                      SampleFailure{"add", "IMFSample::AddBuffer", false, "IMFSample::AddBuffer"},
                      SampleFailure{"surface", "MFCreateDXGISurfaceBuffer", true, "MFCreateDXGISurfaceBuffer"},
                      SampleFailure{"texture_sample", "MFCreateSample", true, "MFCreateSample"},
                      SampleFailure{"texture_add", "IMFSample::AddBuffer", true, "IMFSample::AddBuffer(DXGI)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubmitNv12, TexturesGoToTheEncoderAsSurfaces) {
  // 128×64 gives an NV12 length of 128 × 64 × 3 / 2 = 12288.
  auto e = f.encoder(FakeWinMf::settings(128, 64));
  auto texture = velto::test::small_nv12_texture();
  ASSERT_TRUE(e.submit_texture(texture, false));
  // Set between the two submissions, so only the second surface buffer has a contiguous length,
  // and 5000 is used instead of 12288.
  f.mf->set_surface_contiguous_length(5000);
  ASSERT_TRUE(e.submit_texture(texture, true));
  const auto inputs = transform->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].texture, texture);
  EXPECT_TRUE(inputs[0].clean_point);
  // Index 1 at 60 fps: 1 × 166'666.
  EXPECT_EQ(inputs[1].time, 166'666);
  // Without a two-dimensional buffer the length is that of an NV12 picture.
  EXPECT_EQ(f.mf->script().calls_named("IMFMediaBuffer::SetCurrentLength"),
            (std::vector<std::string>{"IMFMediaBuffer::SetCurrentLength(12288)", "IMFMediaBuffer::SetCurrentLength(0)",
                                      "IMFMediaBuffer::SetCurrentLength(0)", "IMFMediaBuffer::SetCurrentLength(5000)",
                                      "IMFMediaBuffer::SetCurrentLength(0)", "IMFMediaBuffer::SetCurrentLength(0)"}));
  // One request for the first sample and one for the forced second.
  EXPECT_EQ(key_requests(), 2u);
}

// An asynchronous encoder whose events the test writes itself.
class SubmitAsync : public SubmitNv12 {
 protected:
  // Asynchronous, with automatic outputs and events off, so nothing arrives until the test pushes
  // events or queues outputs.
  SubmitAsync() : SubmitNv12(FakeTransformSpec{.async = true, .auto_output = false, .auto_events = false}) {}
  const Buf frame = Buf(64 * 64 * 3 / 2, 0x20);
};

TEST_F(SubmitAsync, NoRequestWithin25MillisecondsLosesThePicture) {
  auto e = f.encoder();
  // The wait runs on the manual clock, which moves only by yields, so the elapsed time is exact to
  // one step.
  const auto start = f.clock.now();
  auto units = e.submit_nv12(frame, false);
  ASSERT_TRUE(units) << units.error().message();
  EXPECT_TRUE(units->empty());
  EXPECT_TRUE(transform->inputs().empty());
  // At least the 25 ms wait, and less than two yield steps beyond it.
  EXPECT_GE(f.clock.now() - start, std::chrono::milliseconds(25));
  EXPECT_LT(f.clock.now() - start, std::chrono::milliseconds(25) + 2 * yield_step);
  // A lost picture still counts as a sample in.
  EXPECT_EQ(e.samples_in, 1u);
}

TEST_F(SubmitAsync, ALeftOverRequestTakesThePictureAtOnce) {
  auto e = f.encoder();
  // Two requests up front: the first submission uses one and leaves the other in need_input for
  // the next.
  transform->push_event(media_event::transform_need_input);
  transform->push_event(media_event::transform_need_input);
  ASSERT_TRUE(e.submit_nv12(frame, false));
  EXPECT_EQ(e.need_input, 1u);
  const auto before = f.clock.now();
  ASSERT_TRUE(e.submit_nv12(frame, false));
  EXPECT_EQ(transform->inputs().size(), 2u);
  EXPECT_EQ(e.need_input, 0u);
  // Only the short wait for an output after the hand-over.
  EXPECT_LE(f.clock.now() - before, std::chrono::microseconds(1'200) + yield_step);
}

TEST_F(SubmitAsync, OutputAnnouncedWhileWaitingIsCollected) {
  auto e = f.encoder();
  // A ready output announced before the input request is collected during the wait and returned
  // from this call; the true flag marks it a key frame.
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x65, 0x88}, true));
  transform->push_event(media_event::transform_have_output);
  transform->push_event(media_event::transform_need_input);
  auto units = e.submit_nv12(frame, false);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_TRUE((*units)[0].keyframe);
  EXPECT_EQ(transform->inputs().size(), 1u);
}

TEST_F(SubmitAsync, RefusedInput) {
  auto e = f.encoder();
  transform->push_event(media_event::transform_need_input);
  // A request is there, so the input is handed over and refused; with nothing collected yet the
  // refusal becomes the call's error, labelled (async).
  f.mf->script().fail("IMFTransform::ProcessInput", failure(hresult::fail));
  auto units = e.submit_nv12(frame, false);
  ASSERT_FALSE(units);
  EXPECT_EQ(units.error().message(), "IMFTransform::ProcessInput(async): Unspecified error (0x80004005)");

  // With a unit already collected the refusal only loses the picture.
  transform->queue_output(FakeOutput::sample({0, 0, 0, 1, 0x41, 0x9A}));
  // The output is announced before the request, so it is taken during the wait, ahead of the
  // refused hand-over.
  transform->push_event(media_event::transform_have_output);
  transform->push_event(media_event::transform_need_input);
  f.mf->script().fail("IMFTransform::ProcessInput", failure(hresult::fail));
  auto kept = e.submit_nv12(frame, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

TEST(SubmitAsyncAuto, TheUsualRhythm) {
  FakeWinMf f;
  // With automatic events and outputs, each picture gets a request and yields exactly one unit.
  f.mf->add_transform(FakeTransformSpec{.async = true});
  auto e = f.encoder();
  for (int i = 0; i < 5; ++i) {
    auto units = e.submit_nv12(Buf(64 * 64 * 3 / 2, 0), false);
    ASSERT_TRUE(units) << units.error().message();
    ASSERT_EQ(units->size(), 1u) << i;
    EXPECT_EQ((*units)[0].keyframe, i == 0);
  }
}

}  // namespace
}  // namespace velto::media
