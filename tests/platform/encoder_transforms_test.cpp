// The encoder-transform layer itself: the in-memory objects, the
// enumeration rules, and the linux back end's transforms answering the
// calls as a synchronous encoder MFT does.

#include <gtest/gtest.h>

#include "platform/linux/encoder_transforms.hpp"
#include "platform/mf_memory.hpp"
#include "platform/mft_registry.hpp"
#include "tests/support/gpu_objects.hpp"

namespace velto::platform {
namespace {

using linux_backend::SoftwareH264;

// Converts the error's code to HResult so it can be compared with the hresult and mf_e constants.
HResult code(const WinError& e) { return static_cast<HResult>(e.code); }

TEST(MfMemory, AttributesBuffersAndSamples) {
  MemoryAttributes a;
  // Reading an absent key gives attribute_not_found. Reading a key stored as uint64 through
  // get_uint32 gives invalid_type, so values keep their type.
  EXPECT_EQ(code(a.get_uint32(MfKey::MtAvgBitrate).error()), mf_e::attribute_not_found);
  ASSERT_TRUE(a.set_uint64(MfKey::MtFrameSize, pack_uint64(1920, 1080)));
  EXPECT_EQ(code(a.get_uint32(MfKey::MtFrameSize).error()), mf_e::invalid_type);
  EXPECT_EQ(a.get_uint64(MfKey::MtFrameSize), pack_uint64(1920, 1080));
  ASSERT_TRUE(a.set_blob(MfKey::MtMpegSequenceHeader, {1, 2, 3}));
  // get_blob_size reports the stored length, 3 bytes here.
  EXPECT_EQ(a.get_blob_size(MfKey::MtMpegSequenceHeader), 3u);

  auto first = std::make_shared<MemoryBuffer>(4);
  auto second = std::make_shared<MemoryBuffer>(4);
  // A length past the buffer's 4-byte capacity is refused, and so is an unlock without a matching
  // lock.
  EXPECT_EQ(code(first->set_current_length(5).error()), hresult::invalid_arg);
  EXPECT_EQ(code(first->unlock().error()), mf_e::invalid_request);
  // Each buffer gets two bytes of its own value and a current length of 2, so the joined result
  // can be checked byte for byte.
  for (auto& [buffer, byte] : {std::pair{first, std::uint8_t{0xAA}}, std::pair{second, std::uint8_t{0xBB}}}) {
    auto locked = buffer->lock();
    ASSERT_TRUE(locked);
    locked->data[0] = locked->data[1] = byte;
    buffer->unlock();
    buffer->set_current_length(2);
  }
  MemorySample sample;
  // With no buffers there is nothing to join, and the call fails.
  EXPECT_EQ(code(sample.convert_to_contiguous_buffer().error()), hresult::unexpected);
  sample.add_buffer(first);
  EXPECT_EQ(*sample.convert_to_contiguous_buffer(), first);  // one buffer: itself
  sample.add_buffer(second);
  // With two buffers, a new buffer is made holding both in the order they were added (2 + 2 = 4
  // bytes). Afterwards the sample holds only that single buffer.
  auto joined = sample.convert_to_contiguous_buffer();
  ASSERT_TRUE(joined);
  const auto* memory = dynamic_cast<const MemoryBuffer*>(joined->get());
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(memory->bytes().begin(), memory->bytes().end()),
            (std::vector<std::uint8_t>{0xAA, 0xAA, 0xBB, 0xBB}));
  EXPECT_EQ(sample.buffer_count(), 1u);
}

// Carries an id so the order of enumeration can be read back. Activation always fails, because the
// registry test never activates.
class Named final : public TransformActivate {
 public:
  explicit Named(int id) : id(id) {}
  std::expected<std::shared_ptr<Transform>, WinError> activate_object() override {
    return std::unexpected(mf_error(hresult::not_implemented));
  }
  int id;
};

TEST(MftRegistry, EnumerationRules) {
  const MftTypeInfo h264{MfGuid::MediaTypeVideo, MfGuid::VideoFormatH264};
  const MftTypeInfo av1{MfGuid::MediaTypeVideo, MfGuid::VideoFormatAv1};
  const MftTypeInfo nv12{MfGuid::MediaTypeVideo, MfGuid::VideoFormatNv12};
  // Every registration takes NV12 in and produces one output type; in this test only the hardware
  // ones are given an adapter.
  const auto reg = [&](int id, bool hardware, bool async, MftTypeInfo out, std::optional<AdapterLuid> luid = {}) {
    MftRegistration r;
    r.hardware = hardware;
    r.async = async;
    r.inputs = {nv12};
    r.outputs = {out};
    r.adapter = luid;
    r.activate = std::make_shared<Named>(id);
    return r;
  };
  // 1: software, sync, H.264. 2: hardware, async, H.264 on adapter 7. 3: software, async, H.264.
  // 4: hardware, async, H.264 on adapter 8. 5: software, sync, AV1.
  const std::vector<MftRegistration> registry = {reg(1, false, false, h264), reg(2, true, true, h264, 7),
                                                 reg(3, false, true, h264), reg(4, true, true, h264, 8),
                                                 reg(5, false, false, av1)};
  const auto ids = [&](std::uint32_t flags, std::optional<MftTypeInfo> in, std::optional<MftTypeInfo> out,
                       std::optional<AdapterLuid> luid = {}) {
    std::vector<int> out_ids;
    for (const auto& a : match_transforms(registry, MfGuid::CategoryVideoEncoder, flags, in, out, luid)) {
      // The static_cast holds because each registration's activate object is a Named.
      out_ids.push_back(static_cast<const Named&>(*a).id);
    }
    return out_ids;
  };
  // With 0x47 both hardware entries come before both software ones. 5 is left out because its
  // output is AV1.
  EXPECT_EQ(ids(0x47, std::nullopt, h264), (std::vector<int>{2, 4, 1, 3}));
  // 0x07 differs from 0x47 only by bit 0x40, and with it the same four come back in registration
  // order.
  EXPECT_EQ(ids(0x07, std::nullopt, h264), (std::vector<int>{1, 2, 3, 4}));
  // With 0x43, entries 2 and 4, the hardware registrations, drop out, while async entry 3 stays.
  EXPECT_EQ(ids(0x43, std::nullopt, h264), (std::vector<int>{1, 3}));
  // With flags 0 and no types, only 1 and 5 remain: the two registered with hardware and async
  // both false.
  EXPECT_EQ(ids(0x00, std::nullopt, std::nullopt), (std::vector<int>{1, 5}));
  // Asking for adapter 8 drops entry 2, registered on adapter 7, while the software entries, which
  // have no adapter, stay.
  EXPECT_EQ(ids(0x47, std::nullopt, h264, 8), (std::vector<int>{4, 1, 3}));
  EXPECT_EQ(ids(0x47, nv12, av1), (std::vector<int>{5}));
  // Every registration takes NV12 in, so asking for H.264 as input finds none.
  EXPECT_EQ(ids(0x47, h264, std::nullopt), (std::vector<int>{}));
}

// The linux transforms behave as synchronous encoder MFTs.
class LinuxH264Transform : public ::testing::TestWithParam<SoftwareH264> {
 protected:
  // Builds the back end with only this run's library. With 0x43 and H.264 out it must find exactly
  // one transform; otherwise the throw fails the test.
  std::shared_ptr<Transform> activate() {
    auto mf = linux_backend::make_encoder_transforms({GetParam()});
    auto found = mf->mft_enum_ex(MfGuid::CategoryVideoEncoder, 0x43, std::nullopt,
                                 MftTypeInfo{MfGuid::MediaTypeVideo, MfGuid::VideoFormatH264});
    if (!found || found->size() != 1) throw std::runtime_error("not enumerated");
    return *found->front()->activate_object();
  }
  static std::shared_ptr<MemoryMediaType> output_type(std::uint32_t w, std::uint32_t h, std::uint32_t profile) {
    auto t = std::make_shared<MemoryMediaType>();
    t->set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo);
    t->set_guid(MfKey::MtSubtype, MfGuid::VideoFormatH264);
    t->set_uint64(MfKey::MtFrameSize, pack_uint64(w, h));
    t->set_uint64(MfKey::MtFrameRate, pack_uint64(30, 1));
    t->set_uint32(MfKey::MtMpeg2Profile, profile);
    return t;
  }
  // A frame buffer filled with 0x80, fully used, stamped at time 0.
  static std::shared_ptr<MfSample> picture(std::uint32_t size) {
    auto buffer = std::make_shared<MemoryBuffer>(size);
    auto locked = buffer->lock();
    std::fill(locked->data, locked->data + size, 0x80);
    buffer->unlock();
    buffer->set_current_length(size);
    auto sample = std::make_shared<MemorySample>();
    sample->add_buffer(buffer);
    sample->set_sample_time(0);
    return sample;
  }
  // An empty buffer of the given capacity, because the caller has to supply output samples.
  static std::shared_ptr<MfSample> output_sample(std::uint32_t size) {
    auto sample = std::make_shared<MemorySample>();
    sample->add_buffer(std::make_shared<MemoryBuffer>(size));
    return sample;
  }
};

TEST_P(LinuxH264Transform, AnswersAsASynchronousEncoder) {
  auto t = activate();
  EXPECT_EQ(code(t->get_stream_ids(1, 1).error()), hresult::not_implemented);
  EXPECT_EQ(code(t->query_event_generator().error()), hresult::no_interface);
  auto attributes = *t->get_attributes();
  EXPECT_EQ(code(attributes->get_uint32(MfKey::TransformAsync).error()), mf_e::attribute_not_found);
  EXPECT_EQ(attributes->get_uint32(MfKey::SaD3d11Aware), 0u);
  EXPECT_EQ(code(t->process_message(MftMessage::SetD3dManager, {}).error()), hresult::not_implemented);

  // The output type comes first.
  EXPECT_EQ(code(t->get_input_available_type(0, 0).error()), mf_e::transform_type_not_set);
  EXPECT_EQ(code(t->set_output_type(1, output_type(64, 64, 66), 0).error()), mf_e::invalid_stream_number);
  // Width 63 is refused as invalid_media_type, while 64 by 64 is accepted.
  EXPECT_EQ(code(t->set_output_type(0, output_type(63, 64, 66), 0).error()), mf_e::invalid_media_type);
  ASSERT_TRUE(t->set_output_type(0, output_type(64, 64, 66), 0));
  auto offered = t->get_input_available_type(0, 0);
  ASSERT_TRUE(offered);
  EXPECT_EQ(code(t->get_input_available_type(0, 1).error()), mf_e::no_more_types);
  // 64 * 96 = 6144 bytes is a 64x64 NV12 frame: 4096 luma bytes plus 2048 for the half-height
  // chroma plane. Input is refused until an input type is set.
  EXPECT_EQ(code(t->process_input(0, picture(64 * 96), 0).error()), mf_e::transform_type_not_set);
  (*offered)->set_uint64(MfKey::MtFrameSize, pack_uint64(32, 32));
  // The offered input type must keep the output's 64x64 frame size, so 32x32 is refused.
  EXPECT_EQ(code(t->set_input_type(0, *offered, 0).error()), mf_e::invalid_media_type);
  (*offered)->set_uint64(MfKey::MtFrameSize, pack_uint64(64, 64));
  ASSERT_TRUE(t->set_input_type(0, *offered, 0));
  const auto info = t->get_output_stream_info(0);
  ASSERT_TRUE(info);
  // Neither flag being set means the caller supplies output samples, so out is built with the size
  // the stream info asks for.
  EXPECT_EQ(info->flags & (mft_output_stream::provides_samples | mft_output_stream::can_provide_samples), 0u);

  MftOutputDataBuffer out{0, output_sample(info->size), 0, nullptr};
  // Before any input there is nothing to take.
  EXPECT_EQ(code(t->process_output(0, std::span(&out, 1)).error()), mf_e::transform_need_more_input);
  // 100 bytes is shorter than a 6144-byte frame.
  EXPECT_EQ(code(t->process_input(0, picture(100), 0).error()), hresult::invalid_arg);  // short picture
  ASSERT_TRUE(t->process_input(0, picture(64 * 96), 0));
  // One output held: no more input until it is taken.
  EXPECT_EQ(code(t->process_input(0, picture(64 * 96), 0).error()), mf_e::not_accepting);
  // Too small a buffer keeps the output for a larger one.
  MftOutputDataBuffer tiny{0, output_sample(8), 0, nullptr};
  EXPECT_EQ(code(t->process_output(0, std::span(&tiny, 1)).error()), mf_e::buffer_too_small);
  ASSERT_TRUE(t->process_output(0, std::span(&out, 1)));
  // The first encoded picture comes out marked as a clean point and keeps the input's time of 0.
  EXPECT_EQ(out.sample->get_uint32(MfKey::SampleCleanPoint), 1u);
  EXPECT_EQ(out.sample->get_sample_time(), 0);
  EXPECT_GT(*(*out.sample->convert_to_contiguous_buffer())->get_current_length(), 0u);
  // Once the held output is taken, the transform needs input again.
  EXPECT_EQ(code(t->process_output(0, std::span(&out, 1)).error()), mf_e::transform_need_more_input);
}

TEST_P(LinuxH264Transform, CodecProperties) {
  auto t = activate();
  auto codec = *t->query_codec_api();
  // Low latency accepts only an enabled value, whether given as a boolean or as a ui4 of 1; false
  // is refused.
  EXPECT_TRUE(codec->set_value(CodecApiProperty::AVLowLatencyMode, Variant::boolean(true)));
  EXPECT_TRUE(codec->set_value(CodecApiProperty::AVLowLatencyMode, Variant::ui4(1)));
  EXPECT_FALSE(codec->set_value(CodecApiProperty::AVLowLatencyMode, Variant::boolean(false)));
  EXPECT_TRUE(codec->set_value(CodecApiProperty::AVEncCommonRateControlMode, Variant::ui4(rate_control_cbr)));
  // Rate control mode 3 is refused. So are 2 B pictures, a boolean where the mean bitrate expects
  // a number, and a quality of 101.
  EXPECT_FALSE(codec->set_value(CodecApiProperty::AVEncCommonRateControlMode, Variant::ui4(3)));
  EXPECT_FALSE(codec->set_value(CodecApiProperty::AVEncMPVDefaultBPictureCount, Variant::ui4(2)));
  EXPECT_FALSE(codec->set_value(CodecApiProperty::AVEncCommonMeanBitRate, Variant::boolean(true)));
  EXPECT_FALSE(codec->set_value(CodecApiProperty::AVEncCommonQualityVsSpeed, Variant::ui4(101)));
  const bool cabac = GetParam() == SoftwareH264::X264;
  // CABAC is accepted only by x264.
  EXPECT_EQ(codec->set_value(CodecApiProperty::AVEncH264CABACEnable, Variant::boolean(true)).has_value(), cabac);
  // Main: x264 takes it, OpenH264 makes Constrained Baseline only.
  EXPECT_EQ(t->set_output_type(0, output_type(64, 64, h264_profile_main), 0).has_value(), cabac);
  // Baseline is taken by both libraries.
  EXPECT_TRUE(t->set_output_type(0, output_type(64, 64, h264_profile_base), 0));
}

// Each library gets its own run of the suite, named x264 or openh264 in the test name.
INSTANTIATE_TEST_SUITE_P(Libraries, LinuxH264Transform, ::testing::Values(SoftwareH264::X264, SoftwareH264::OpenH264),
                         [](const auto& info) { return info.param == SoftwareH264::X264 ? "x264" : "openh264"; });

TEST(LinuxEncoderTransforms, NoSurfacesAndRegistrationOrder) {
  auto mf = linux_backend::make_encoder_transforms();
  // The back end answers requests for surface buffers with not_implemented.
  EXPECT_EQ(code(mf->create_dxgi_surface_buffer(velto::test::small_nv12_texture(), 0, false).error()),
            hresult::not_implemented);
  const MftTypeInfo h264{MfGuid::MediaTypeVideo, MfGuid::VideoFormatH264};
  // Without a library list, both H.264 encoders enumerate for 0x43. With 0x04 alone none do, and
  // no AV1 encoder is offered.
  EXPECT_EQ(mf->mft_enum_ex(MfGuid::CategoryVideoEncoder, 0x43, std::nullopt, h264)->size(), 2u);
  EXPECT_TRUE(mf->mft_enum_ex(MfGuid::CategoryVideoEncoder, 0x04, std::nullopt, h264)->empty());
  EXPECT_TRUE(mf->mft_enum_ex(MfGuid::CategoryVideoEncoder, 0x47, std::nullopt,
                              MftTypeInfo{MfGuid::MediaTypeVideo, MfGuid::VideoFormatAv1})
                  ->empty());
}

}  // namespace
}  // namespace velto::platform
