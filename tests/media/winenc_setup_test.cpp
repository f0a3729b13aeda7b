// The encoder set-up against scripted transforms: which encoder it finds,
// how it negotiates profiles and types, what it reads of the transform,
// and the texts of its failures.

#include <gtest/gtest.h>

#include "tests/media/winenc_fixture.hpp"
#include "tests/support/gpu_objects.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::media {
namespace {

using namespace winenc_test;
using platform::MfGuid;
using platform::MfKey;
namespace mf_e = platform::mf_e;
namespace hresult = platform::hresult;

// Returns every MFTEnum2 call followed by every MFTEnumEx call, whatever order they were made in,
// so one list covers both enumeration kinds.
std::vector<std::string> enumerations(FakeEncoderTransforms& mf) {
  auto out = mf.script().calls_named("MFTEnum2");
  for (auto& c : mf.script().calls_named("MFTEnumEx")) out.push_back(c);
  return out;
}

// Sets up an encoder from the fixture's fakes, with the default settings and no capturer unless a
// test passes its own.
class WinMfSetup : public ::testing::Test {
 protected:
  std::expected<WinMfEncoder, MediaError> set_up(const WinMfSettings& s = FakeWinMf::settings(),
                                                 const DuplicationCapturer* capturer = nullptr) {
    return set_up_win_mf_encoder(s, f.services(), capturer);
  }
  FakeWinMf f;
};

// With no transform registered, one MFTEnumEx with flags 0x43 and no adapter is made before the
// error is reported.
TEST_F(WinMfSetup, NoEncoderAtAll) {
  auto e = set_up();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no matching MediaFoundation video encoder MFT found");
  EXPECT_EQ(enumerations(*f.mf),
            (std::vector<std::string>{
                "MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 0x43, NULL, MFMediaType_Video/MFVideoFormat_H264)"}));
}

// Even though a capturer reports adapter 7, the hardware setting is off. So there is a single
// enumeration, and only the software transform is activated.
TEST_F(WinMfSetup, WithoutTheHardwareFlagNoHardwareEncoderIsEnumerated) {
  f.mf->add_transform(FakeTransformSpec{.name = "gpu", .hardware = true, .async = true, .adapter = 7});
  auto software = f.mf->add_transform(FakeTransformSpec{.name = "cpu"});
  auto record = std::make_shared<CapturerRecord>();
  ScriptedCapturer capturer(record, 7);
  auto e = set_up(FakeWinMf::settings(), &capturer);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->transform, software);
  EXPECT_EQ(enumerations(*f.mf).size(), 1u);
  EXPECT_EQ(f.mf->script().calls_named("IMFActivate::ActivateObject"),
            (std::vector<std::string>{"IMFActivate::ActivateObject(cpu)"}));
}

// With hardware on and a capturer on adapter 7, one MFTEnum2 with flags 0x47 and luid 7 suffices.
// The transform on adapter 5 is not picked, and the software transform is never tried.
TEST_F(WinMfSetup, HardwareEncodersOfTheCaptureAdapterFirst) {
  f.mf->add_transform(FakeTransformSpec{.name = "other gpu", .hardware = true, .async = true, .adapter = 5});
  auto ours = f.mf->add_transform(FakeTransformSpec{.name = "our gpu", .hardware = true, .async = true, .adapter = 7});
  f.mf->add_transform(FakeTransformSpec{.name = "cpu"});
  auto record = std::make_shared<CapturerRecord>();
  ScriptedCapturer capturer(record, 7);
  auto s = FakeWinMf::settings();
  s.hardware = true;
  auto e = set_up(s, &capturer);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->transform, ours);
  EXPECT_EQ(enumerations(*f.mf),
            (std::vector<std::string>{
                "MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, 0x47, NULL, MFMediaType_Video/MFVideoFormat_H264, luid 7)"}));
}

TEST_F(WinMfSetup, FallsThroughEnumerationsAndActivations) {
  // No adapter known: the adapter filter is skipped; 0x47 finds the
  // hardware encoder, which fails to activate, then the software one.
  f.mf->add_transform(FakeTransformSpec{.name = "gpu", .hardware = true, .async = true, .adapter = 7});
  auto software = f.mf->add_transform(FakeTransformSpec{.name = "cpu"});
  f.mf->script().fail("IMFActivate::ActivateObject", failure(hresult::fail));
  auto s = FakeWinMf::settings();
  s.hardware = true;
  auto e = set_up(s);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->transform, software);
  EXPECT_EQ(f.mf->script().calls_named("IMFActivate::ActivateObject"),
            (std::vector<std::string>{"IMFActivate::ActivateObject(gpu)", "IMFActivate::ActivateObject(cpu)"}));
  EXPECT_EQ(enumerations(*f.mf).size(), 1u);
}

// The transform accepts only baseline, so SetOutputType is tried with profile 77 and then with 66.
// The default settings put 64x64, 60/1 fps, 4000 kbps (4'000'000 bits per second) and interlace
// mode 2 on the output type.
TEST_F(WinMfSetup, MainRefusedThenBaselineTaken) {
  auto t = f.mf->add_transform(FakeTransformSpec{.profiles = {platform::h264_profile_base}});
  auto e = set_up();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::SetOutputType"),
            (std::vector<std::string>{"IMFTransform::SetOutputType(0, MFVideoFormat_H264, profile 77, 0)",
                                      "IMFTransform::SetOutputType(0, MFVideoFormat_H264, profile 66, 0)"}));
  EXPECT_EQ(t->output_type()->get_uint32(MfKey::MtMpeg2Profile), 66u);
  EXPECT_EQ(t->output_type()->get_uint64(MfKey::MtFrameSize), platform::pack_uint64(64, 64));
  EXPECT_EQ(t->output_type()->get_uint64(MfKey::MtFrameRate), platform::pack_uint64(60, 1));
  EXPECT_EQ(t->output_type()->get_uint32(MfKey::MtAvgBitrate), 4'000'000u);
  EXPECT_EQ(t->output_type()->get_uint32(MfKey::MtInterlaceMode), 2u);
}

// Stream identifiers reported by the transform are used as the input and output stream numbers.
TEST_F(WinMfSetup, StreamIdentifiers) {
  auto numbered = f.mf->add_transform(FakeTransformSpec{.stream_ids = platform::MftStreamIds{{3}, {7}}});
  auto e = set_up();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->input_stream, 3u);
  EXPECT_EQ(e->output_stream, 7u);

  // E_NOTIMPL: stream 0 in and stream 0 out.
  FakeWinMf g;
  g.mf->add_transform(FakeTransformSpec{});
  auto fixed = set_up_win_mf_encoder(FakeWinMf::settings(), g.services(), nullptr);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->input_stream, 0u);
  EXPECT_EQ(fixed->output_stream, 0u);
  EXPECT_EQ(g.mf->script().calls_named("IMFTransform::SetInputType"),
            (std::vector<std::string>{"IMFTransform::SetInputType(0, MFVideoFormat_NV12, 0)"}));
}

// accepted lists the input subtypes in the order the transform offers them. chosen_or_error is the
// chosen subtype name on success, or the error text on failure.
struct InputCase {
  const char* name;
  std::vector<MfGuid> accepted;
  int refused_offers = 0;      // offered types whose SetInputType is refused first
  bool offers_fail = false;    // GetInputAvailableType fails at once
  std::optional<bool> planar;  // none: the set-up fails
  std::string chosen_or_error;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class WinMfInputType : public ::testing::TestWithParam<InputCase> {};

// offers_fail makes every GetInputAvailableType fail from the first call on, so the encoder must
// build its own NV12 type. refused_offers fails the first N SetInputType calls.
TEST_P(WinMfInputType, Negotiates) {
  const auto& c = GetParam();
  FakeWinMf f;
  auto t = f.mf->add_transform(FakeTransformSpec{.input_subtypes = c.accepted});
  if (c.offers_fail) {
    f.mf->script().fail("IMFTransform::GetInputAvailableType", failure(mf_e::no_more_types), 0,
                        platform::fake::CallScript::forever);
  }
  if (c.refused_offers > 0) {
    f.mf->script().fail("IMFTransform::SetInputType", failure(mf_e::invalid_media_type), 0,
                        static_cast<std::size_t>(c.refused_offers));
  }
  auto e = set_up_win_mf_encoder(FakeWinMf::settings(), f.services(), nullptr);
  // Set-up succeeds exactly when the case gives a planar value.
  ASSERT_EQ(e.has_value(), c.planar.has_value()) << (e ? "" : e.error().message());
  if (!e) {
    EXPECT_EQ(e.error().message(), c.chosen_or_error);
    return;
  }
  EXPECT_EQ(e->planar_input, *c.planar);
  EXPECT_EQ(name(*t->input_type()->get_guid(MfKey::MtSubtype)), c.chosen_or_error);
  EXPECT_EQ(t->input_type()->get_uint64(MfKey::MtFrameSize), platform::pack_uint64(64, 64));
}

// Across these cases: NV12 wins even when offered second, IYUV wins over an I420 offered before
// it, and I420 is taken when it is alone. An own NV12 type refused by an I420-only transform ends
// the set-up with the call's error.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinMfInputType,
    ::testing::Values(
        InputCase{"nv12", {MfGuid::VideoFormatNv12}, 0, false, false, "MFVideoFormat_NV12"},
        InputCase{"i420_only", {MfGuid::VideoFormatI420}, 0, false, true, "MFVideoFormat_I420"},
        InputCase{"iyuv_before_i420",
                  {MfGuid::VideoFormatI420, MfGuid::VideoFormatIyuv},
                  0,
                  false,
                  true,
                  "MFVideoFormat_IYUV"},
        InputCase{"nv12_preferred",
                  {MfGuid::VideoFormatI420, MfGuid::VideoFormatNv12},
                  0,
                  false,
                  false,
                  "MFVideoFormat_NV12"},
        // The offered NV12 type is refused once: IYUV is then tried.
        InputCase{
            "refused_offer", {MfGuid::VideoFormatNv12, MfGuid::VideoFormatIyuv}, 1, false, true, "MFVideoFormat_IYUV"},
        InputCase{"own_nv12_type", {MfGuid::VideoFormatNv12}, 0, true, false, "MFVideoFormat_NV12"},
        InputCase{"own_nv12_refused",
                  {MfGuid::VideoFormatI420},
                  0,
                  true,
                  std::nullopt,
                  "IMFTransform::SetInputType(NV12): The data specified for the media type is invalid, inconsistent, "
                  "or not supported by this object. (0xC00D36B4)"}),
    [](const auto& info) { return std::string(info.param.name); });

// skip counts the matching calls that succeed before the scripted failure. For example, skip 1 on
// SetGUID lets the MajorType call through and fails the Subtype call.
struct FailureCase {
  const char* name;
  const char* call;
  std::size_t skip;
  std::string text;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WinMfSetupFailure : public ::testing::TestWithParam<FailureCase> {};

// MFStartup belongs to the runtime fake, so its failure is scripted there; every other call is
// scripted on the transform fake.
TEST_P(WinMfSetupFailure, ReportsTheCall) {
  const auto& c = GetParam();
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{});
  const platform::WinError denied{0x80070005, "Access is denied."};
  if (std::string_view(c.call) == "MFStartup") {
    f.runtime->script().fail(c.call, denied, c.skip);
  } else {
    f.mf->script().fail(c.call, denied, c.skip);
  }
  auto e = set_up_win_mf_encoder(FakeWinMf::settings(), f.services(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, WinMfSetupFailure,
                         ::testing::Values(FailureCase{"startup", "MFStartup", 0, "MFStartup failed"},
                                           FailureCase{"out_type", "MFCreateMediaType", 0,
                                                       "MFCreateMediaType(out): Access is denied. (0x80070005)"},
                                           FailureCase{"major", "IMFAttributes::SetGUID", 0,
                                                       "SetGUID(MajorType): Access is denied. (0x80070005)"},
                                           FailureCase{"subtype", "IMFAttributes::SetGUID", 1,
                                                       "SetGUID(Subtype): Access is denied. (0x80070005)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A High-only transform refuses both the main and the baseline attempts. The reported text is that
// of the SetOutputType failure.
TEST(WinMfSetupFailures, OutputRefusedForBothProfiles) {
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{.profiles = {platform::h264_profile_high}});
  auto e = set_up_win_mf_encoder(FakeWinMf::settings(), f.services(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "IMFTransform::SetOutputType: The data specified for the media type is invalid, inconsistent, or not "
            "supported by this object. (0xC00D36B4)");
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::SetOutputType").size(), 2u);
}

// With no offered input type the encoder creates its own. Skip 1 lets the first MFCreateMediaType
// (the output type) succeed and fails the second (the input type).
TEST(WinMfSetupFailures, InputTypeCannotBeCreated) {
  FakeWinMf f;
  f.mf->add_transform(FakeTransformSpec{});
  f.mf->script().fail("IMFTransform::GetInputAvailableType", failure(mf_e::no_more_types), 0,
                      platform::fake::CallScript::forever);
  f.mf->script().fail("MFCreateMediaType", failure(hresult::out_of_memory), 1);
  auto e = set_up_win_mf_encoder(FakeWinMf::settings(), f.services(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(
      e.error().message(),
      "MFCreateMediaType(in): Not enough memory resources are available to complete this operation. (0x8007000E)");
}

// The async transform is unlocked through the first SetUINT32 call, and its event interface is
// kept.
TEST_F(WinMfSetup, AsynchronousEncoderIsUnlocked) {
  f.mf->add_transform(FakeTransformSpec{.async = true});
  auto e = set_up();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->is_async);
  EXPECT_TRUE(e->events);
  EXPECT_EQ(f.mf->script().calls_named("IMFAttributes::SetUINT32").front(),
            "IMFAttributes::SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1)");

  // Without attributes the encoder counts as synchronous.
  FakeWinMf g;
  g.mf->add_transform(FakeTransformSpec{.async = true, .attributes = false});
  auto sync = set_up_win_mf_encoder(FakeWinMf::settings(), g.services(), nullptr);
  ASSERT_TRUE(sync);
  EXPECT_FALSE(sync->is_async);
  EXPECT_FALSE(sync->events);
}

// aware is the transform's D3D11-aware value, with none meaning the attribute is absent. hardware
// and dxgi are the settings flags, and inputs are the accepted input subtypes.
struct BindCase {
  const char* name;
  std::optional<std::uint32_t> aware;
  bool hardware;
  bool dxgi;
  std::vector<MfGuid> inputs;
  bool bound;
  bool zero_copy;
};
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class WinMfBinding : public ::testing::TestWithParam<BindCase> {};

// The capturer's device manager must reach the transform exactly when the case expects binding,
// and the log line must appear only then.
TEST_P(WinMfBinding, BindsTheCaptureDeviceManager) {
  const auto& c = GetParam();
  test::LogCapture log;
  FakeWinMf f;
  auto t = f.mf->add_transform(FakeTransformSpec{.input_subtypes = c.inputs, .d3d11_aware = c.aware});
  auto manager = velto::test::small_device_manager();
  ScriptedCapturer capturer(std::make_shared<CapturerRecord>(), std::nullopt, manager);
  auto s = FakeWinMf::settings();
  s.hardware = c.hardware;
  s.dxgi = c.dxgi;
  auto e = set_up_win_mf_encoder(s, f.services(), &capturer);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(t->d3d_manager() == manager, c.bound);
  EXPECT_EQ(log.contains("WinMfEncoder: bound IMFDXGIDeviceManager (Zero-Copy D3D11 VRAM path active)"), c.bound);
  EXPECT_EQ(e->zero_copy, c.zero_copy);
}

// In these cases binding needs dxgi on and either aware 1, or aware unknown on a hardware encoder.
// Zero copy also needs an NV12 input.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinMfBinding,
    ::testing::Values(BindCase{"aware", 1, false, true, {MfGuid::VideoFormatNv12}, true, true},
                      BindCase{"not_aware", 0, true, true, {MfGuid::VideoFormatNv12}, false, false},
                      BindCase{"unknown_hardware", std::nullopt, true, true, {MfGuid::VideoFormatNv12}, true, true},
                      BindCase{"unknown_software", std::nullopt, false, true, {MfGuid::VideoFormatNv12}, false, false},
                      BindCase{"dxgi_off", 1, true, false, {MfGuid::VideoFormatNv12}, false, false},
                      // Bound, but a planar input cannot take NV12 textures.
                      BindCase{"planar", 1, true, true, {MfGuid::VideoFormatI420}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The advertised 100 bytes give way to one byte per pixel, 128 * 64 = 8192. Set-up sends flush,
// begin streaming and start of stream, in that order.
TEST_F(WinMfSetup, OutputBuffersAndStreamStart) {
  auto t = f.mf->add_transform(FakeTransformSpec{.stream_info = {0, 100, 0}});
  auto e = set_up(FakeWinMf::settings(128, 64));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->output_buffer_size, 128u * 64u);
  EXPECT_FALSE(e->transform_provides_samples);
  ASSERT_TRUE(e->output_sample);
  ASSERT_TRUE(e->output_buffer);
  EXPECT_EQ(e->output_buffer->get_max_length(), 128u * 64u);
  EXPECT_EQ(t->messages(), (std::vector<platform::MftMessage>{platform::MftMessage::CommandFlush,
                                                              platform::MftMessage::NotifyBeginStreaming,
                                                              platform::MftMessage::NotifyStartOfStream}));

  FakeWinMf g;
  // When the transform provides samples, its advertised 1'000'000 bytes are kept and no output
  // sample is made.
  g.mf->add_transform(FakeTransformSpec{.stream_info = {platform::mft_output_stream::provides_samples, 1'000'000, 0}});
  auto provides = set_up_win_mf_encoder(FakeWinMf::settings(128, 64), g.services(), nullptr);
  ASSERT_TRUE(provides);
  EXPECT_EQ(provides->output_buffer_size, 1'000'000u);
  EXPECT_TRUE(provides->transform_provides_samples);
  EXPECT_FALSE(provides->output_sample);

  // Without stream information: a buffer of one byte a pixel.
  FakeWinMf h;
  h.mf->add_transform(FakeTransformSpec{});
  h.mf->script().fail("IMFTransform::GetOutputStreamInfo", failure(hresult::not_implemented));
  auto fallback = set_up_win_mf_encoder(FakeWinMf::settings(128, 64), h.services(), nullptr);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->output_buffer_size, 128u * 64u);
}

// The sequence header is read from the negotiated AV1 output type.
TEST_F(WinMfSetup, Av1SequenceHeaderFromTheOutputType) {
  f.mf->add_transform(FakeTransformSpec{
      .output_subtype = MfGuid::VideoFormatAv1, .profiles = {}, .sequence_header = {0x0A, 0x01, 0x00}});
  auto s = FakeWinMf::settings();
  s.codec = VideoCodec::Av1;
  auto e = set_up(s);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->codec, VideoCodec::Av1);
  EXPECT_EQ(e->sequence_header, (std::vector<std::uint8_t>{0x0A, 0x01, 0x00}));
  // No profile is set for AV1.
  EXPECT_EQ(f.mf->script().calls_named("IMFTransform::SetOutputType"),
            (std::vector<std::string>{"IMFTransform::SetOutputType(0, MFVideoFormat_AV1, profile none, 0)"}));
}

// Destroying the encoder sends end of stream and then flush, as the last two messages.
TEST_F(WinMfSetup, DroppingTheEncoderEndsTheStream) {
  auto t = f.mf->add_transform(FakeTransformSpec{});
  { auto e = f.encoder(); }
  const auto messages = t->messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], platform::MftMessage::NotifyEndOfStream);
  EXPECT_EQ(messages.back(), platform::MftMessage::CommandFlush);
}

}  // namespace
}  // namespace velto::media
