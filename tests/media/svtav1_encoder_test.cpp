// The SVT-AV1 encoder against the fake library: its configuration, the
// failure texts, the one-picture hold-back, key frames and rate changes by
// moving to the ready instance, the sequence-header splice and the bounded
// drain at release, on a manual clock.

#include "media/svtav1_encoder.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_libraries.hpp"
#include "platform/fake/fake_svtav1.hpp"

namespace velto::media {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeLibraries;
using platform::fake::FakeSvtAv1;
using Bytes8 = std::vector<std::uint8_t>;

Bytes8 bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

class SvtAv1EncoderTest : public ::testing::Test {
 protected:
  SvtAv1EncoderTest() {
    libraries.add_library("libSvtAv1Enc.so.1", svt.exports());
    api = load_svtav1(libraries, std::nullopt);
    context =
        SvtAv1Context{.api = &*api, .clock = &clock, .sleeper = &clock, .processors = 8, .standby_in_caller = true};
  }

  std::unique_ptr<SvtAv1Encoder> make(std::uint32_t w = 64, std::uint32_t h = 64, std::uint32_t bitrate = 4000,
                                      std::uint32_t gop = 90) {
    auto encoder = SvtAv1Encoder::create(w, h, 30, bitrate, gop, context);
    EXPECT_TRUE(encoder) << encoder.error();
    return encoder ? std::move(*encoder) : nullptr;
  }

  // A picture whose first byte names it (the fake records it).
  static Bytes8 picture(std::uint8_t id, std::size_t size = 64 * 64 * 3 / 2) {
    Bytes8 p(size, 0x80);
    p[0] = id;
    return p;
  }

  std::vector<SvtAv1Packet> encode(SvtAv1Encoder& e, std::uint8_t id, bool key = false) {
    auto out = e.encode(picture(id), key);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::vector<SvtAv1Packet>{};
  }

  FakeSvtAv1 svt;
  FakeLibraries libraries;
  std::optional<SvtAv1Api> api;
  base::ManualClock clock;
  SvtAv1Context context;
};

TEST_F(SvtAv1EncoderTest, ConfiguresOneRealTimeInstanceFromTheClampedSettings) {
  auto encoder = SvtAv1Encoder::create(63, 481, 0, 50, 0, context);
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ((*encoder)->settings(), (SvtAv1Settings{.width = 64, .height = 480, .fps = 1, .bitrate = 100, .gop = 1}));
  const auto records = svt.records();
  ASSERT_GE(records.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"preset", "10"},
      {"width", "64"},
      {"height", "480"},
      {"fps-num", "1"},
      {"fps-denom", "1"},
      {"input-depth", "8"},
      {"color-format", "1"},
      {"profile", "0"},
      {"rc", "2"},
      {"tbr", "100"},
      {"min-qp", "20"},
      {"max-qp", "52"},
      {"keyint", "1"},
      {"irefresh-type", "2"},
      {"pred-struct", "1"},
      {"lookahead", "0"},
      {"enable-tf", "0"},
      {"enable-tpl-la", "0"},
      {"enable-restoration", "0"},
      {"enable-cdef", "0"},
      {"enable-dlf", "0"},
      {"enable-mfmv", "0"},
      {"enable-qm", "0"},
      {"scm", "0"},
      {"scd", "0"},
      {"lp", "3"},
  };
  EXPECT_EQ(records[0].parameters, expected);
  EXPECT_TRUE(records[0].initialized);
  EXPECT_TRUE(records[0].header_released);
}

TEST_F(SvtAv1EncoderTest, ThreadsFollowTheProcessorCountCappedAtThree) {
  for (const auto& [processors, lp] : {std::pair{0u, "2"}, {1u, "1"}, {2u, "2"}, {64u, "3"}}) {
    context.processors = processors;
    auto encoder = make();
    EXPECT_EQ(svt.records().back().parameter("lp"), lp) << processors;
  }
}

TEST_F(SvtAv1EncoderTest, ALibraryThatRefusesPresetThirteenStillEncodes) {
  svt.reject_parameter("preset", "13");
  auto encoder = make();
  ASSERT_TRUE(encoder);
  encode(*encoder, 1);
  EXPECT_EQ(encode(*encoder, 2).size(), 1u);
}

struct StartFailure {
  const char* name;
  std::function<void(FakeSvtAv1&)> script;
  const char* text;
  bool handle_made;  // the handle existed and must be freed, without a deinit
};

class SvtAv1StartFailureTest : public SvtAv1EncoderTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(SvtAv1StartFailureTest, FailsWithTheCallsTextAndLeavesNothing) {
  GetParam().script(svt);
  auto encoder = SvtAv1Encoder::create(640, 360, 30, 2500, 90, context);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), GetParam().text);
  EXPECT_EQ(svt.live_instances(), 0u);
  const auto records = svt.records();
  if (GetParam().handle_made) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].deinit_handle);
    EXPECT_FALSE(records[0].deinit);
  }
  // The lifecycle lock was let go.
  std::unique_lock lock(svt_lifecycle_mutex(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SvtAv1StartFailureTest,
    ::testing::Values(StartFailure{"tbr", [](FakeSvtAv1& s) { s.reject_parameter("tbr"); },
                                   "svt_av1_enc_parse_parameter(tbr=2500) failed: 0x80001005", true},
                      StartFailure{"keyint",
                                   [](FakeSvtAv1& s) { s.reject_parameter("keyint", "90", EB_ErrorUndefined); },
                                   "svt_av1_enc_parse_parameter(keyint=90) failed: 0x80001001", true},
                      StartFailure{"init_handle",
                                   [](FakeSvtAv1& s) { s.fail_init_handle(EB_ErrorInsufficientResources); },
                                   "svt_av1_enc_init_handle failed: 0x80001000", false},
                      StartFailure{"null_handle", [](FakeSvtAv1& s) { s.fail_init_handle(EB_ErrorNone, true); },
                                   "svt_av1_enc_init_handle failed: 0x00000000", false},
                      StartFailure{"set_parameter", [](FakeSvtAv1& s) { s.fail_set_parameter(EB_ErrorBadParameter); },
                                   "svt_av1_enc_set_parameter failed: 0x80001005", true},
                      StartFailure{"init", [](FakeSvtAv1& s) { s.fail_init(EB_ErrorInsufficientResources); },
                                   "svt_av1_enc_init failed: 0x80001000", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SvtAv1EncoderTest, WithoutTheLibraryNothingStarts) {
  context.api = nullptr;
  auto encoder = SvtAv1Encoder::create(640, 360, 30, 2500, 90, context);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "SVT-AV1 library (libSvtAv1Enc) is not available");
}

TEST_F(SvtAv1EncoderTest, AShortPictureIsRefusedAndNothingIsSubmitted) {
  auto encoder = make(1920, 1080);
  const std::size_t need = 1920 * 1080 * 3 / 2;
  auto out = encoder->encode(Bytes8(need - 1), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "svtav1: I420 buffer too small (3110399 < 3110400)");
  EXPECT_TRUE(svt.records()[0].inputs.empty());
  // A longer picture is described by its first `need` bytes.
  ASSERT_TRUE(encoder->encode(Bytes8(need + 10), false));
  EXPECT_EQ(svt.records()[0].inputs.at(0).filled, need);
}

// The library hands a picture's packet out only with the next picture; the
// first picture is a key frame that carries the stream header after its
// temporal delimiter.
TEST_F(SvtAv1EncoderTest, PacketsComeOneBehindAndKeyFramesCarryTheHeader) {
  auto encoder = make();
  EXPECT_TRUE(encode(*encoder, 1).empty());
  EXPECT_TRUE(encoder->key_frame_held());
  const auto first = encode(*encoder, 2);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].key);
  Bytes8 expected = {0x12, 0x00};
  const auto header = FakeSvtAv1::default_stream_header();
  expected.insert(expected.end(), header.begin(), header.end());
  const auto frame = FakeSvtAv1::default_payload(0, true);
  expected.insert(expected.end(), frame.begin() + 2, frame.end());
  EXPECT_EQ(bytes(first[0].data), expected);
  EXPECT_FALSE(encoder->key_frame_held());
  const auto second = encode(*encoder, 3);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].key);
  EXPECT_EQ(bytes(second[0].data), FakeSvtAv1::default_payload(1, false));

  // Picture times count the instance's pictures; the library picks the type; polls never block.
  const auto record = svt.records()[0];
  ASSERT_EQ(record.inputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record.inputs[i].pts, static_cast<std::int64_t>(i));
    EXPECT_EQ(record.inputs[i].pic_type, static_cast<std::uint32_t>(EB_AV1_INVALID_PICTURE));
    EXPECT_FALSE(record.inputs[i].private_data);
  }
  for (bool done : record.get_packet_done_flags) EXPECT_FALSE(done);
}

TEST_F(SvtAv1EncoderTest, ALibraryThatHoldsNothingBackIsReadFromTheSameCall) {
  svt.set_hold_back(false);
  auto encoder = make();
  // Polled until the library has it or one frame interval has passed.
  const auto out = encode(*encoder, 1);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(SvtAv1EncoderTest, AForcedKeyFrameMovesTheStreamToTheReadyInstance) {
  auto encoder = make();
  for (std::uint8_t id = 1; id <= 4; ++id) encode(*encoder, id);
  // The old instance gives the packet of picture 4 on the way out; picture 5
  // is the new instance's first, a key frame out with picture 6.
  const auto switched = encode(*encoder, 5, true);
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_FALSE(switched[0].key);
  EXPECT_EQ(bytes(switched[0].data), FakeSvtAv1::default_payload(3, false));
  EXPECT_TRUE(encoder->key_frame_held());
  const auto key = encode(*encoder, 6);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_TRUE(key[0].key);

  const auto records = svt.records();
  ASSERT_EQ(records.size(), 3u);  // the first, the one moved to, and the next ready one
  EXPECT_TRUE(records[0].eos);
  EXPECT_TRUE(records[0].deinit_handle);
  EXPECT_FALSE(records[0].deinit_would_hang);
  ASSERT_EQ(records[1].inputs.size(), 2u);
  EXPECT_EQ(records[1].inputs[0].first_luma, 5);
  EXPECT_TRUE(records[2].initialized);
  EXPECT_TRUE(records[2].inputs.empty());
  // A request on a fresh instance needs no move: its first picture is a key frame.
  auto fresh = make();
  encode(*fresh, 1, true);
  EXPECT_EQ(svt.records().size(), 5u);
}

TEST_F(SvtAv1EncoderTest, ABitRateChangeStartsAnInstanceAtTheNewRate) {
  auto encoder = make();
  encode(*encoder, 1);
  encode(*encoder, 2);
  encoder->set_bitrate(4000);  // unchanged: nothing happens
  encode(*encoder, 3);
  EXPECT_EQ(svt.records().size(), 2u);
  encoder->set_bitrate(5000);
  EXPECT_EQ(encoder->bitrate(), 5000u);
  const auto records = svt.records();
  ASSERT_EQ(records.size(), 3u);  // the 4000 spare is replaced by one at 5000
  EXPECT_EQ(records[2].parameter("tbr"), "5000");
  EXPECT_TRUE(records[1].deinit_handle);
  encode(*encoder, 4);
  const auto key = encode(*encoder, 5);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_TRUE(key[0].key);
  EXPECT_EQ(svt.records()[2].inputs.at(0).first_luma, 4);
  EXPECT_EQ(svt.records().back().parameter("tbr"), "5000");  // the next ready one
}

TEST_F(SvtAv1EncoderTest, RateChangesAreClampedAndCapped) {
  auto encoder = make(64, 64, 100);
  encoder->set_bitrate(50);
  EXPECT_EQ(svt.records().size(), 2u);  // 100 already
  encoder->set_bitrate(200000);
  EXPECT_EQ(encoder->bitrate(), 200000u);
  EXPECT_EQ(svt.records().back().parameter("tbr"), "100000");
  // A start has no such cap, and its stream stays at that rate: no move, no
  // extra key frame, a ready instance at the same rate.
  const std::size_t before = svt.records().size();
  auto fast = make(64, 64, 200000);
  for (std::uint8_t id = 1; id <= 4; ++id) encode(*fast, id);
  const auto records = svt.records();
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records[before].parameter("tbr"), "200000");
  EXPECT_EQ(records[before].inputs.size(), 4u);
  EXPECT_EQ(records[before + 1].parameter("tbr"), "200000");
  EXPECT_TRUE(records[before + 1].inputs.empty());
}

TEST_F(SvtAv1EncoderTest, LibraryErrorsOnTheWayAreReported) {
  auto encoder = make();
  svt.fail_get_packet(EB_ErrorUndefined);
  auto out = encoder->encode(picture(1), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "svt_av1_enc_get_packet failed: 0x80001001");
  svt.fail_send_picture(EB_ErrorInsufficientResources);
  out = encoder->encode(picture(2), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "svt_av1_enc_send_picture failed: 0x80001000");
}

TEST_F(SvtAv1EncoderTest, ReleaseGivesUpAnEndlessDrainAfter200Milliseconds) {
  auto encoder = make();
  encode(*encoder, 1);
  svt.set_endless_empty_after_eos(true);
  const auto before = clock.now();
  encoder.reset();
  const auto took = clock.now() - before;
  // The ready instance is released too: two drains of 200 ms, each polled 200 µs apart.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 401ms);
  for (const auto& record : svt.records()) {
    EXPECT_TRUE(record.eos);
    EXPECT_TRUE(record.deinit);
    EXPECT_TRUE(record.deinit_handle);
    EXPECT_EQ(record.packets_out, record.packets_released);
  }
  EXPECT_EQ(svt.live_instances(), 0u);
}

// 1.4.1 never finishes a stream that had no picture, and its deinit then
// never returns: such an instance gets a blank picture first.
TEST_F(SvtAv1EncoderTest, AnInstanceThatNeverEncodedGetsABlankPictureBeforeItsEnd) {
  auto encoder = make();
  encoder.reset();
  const auto records = svt.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    ASSERT_EQ(record.inputs.size(), 2u);
    EXPECT_EQ(record.inputs[0].flags, 0u);
    EXPECT_EQ(record.inputs[1].flags, static_cast<std::uint32_t>(EB_BUFFERFLAG_EOS));
    EXPECT_FALSE(record.deinit_would_hang);
  }
}

struct SpliceCase {
  const char* name;
  Bytes8 payload;
  Bytes8 header;
  Bytes8 expected;
};

class SpliceTest : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceTest, PutsTheSequenceHeaderWhereADecoderLooksForIt) {
  EXPECT_EQ(splice_sequence_header(GetParam().payload, GetParam().header), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceTest,
    ::testing::Values(
        SpliceCase{"after_delimiter",
                   {0x12, 0x00, 0x32, 0x01, 0x07},
                   {0x0A, 0x01, 0x55},
                   {0x12, 0x00, 0x0A, 0x01, 0x55, 0x32, 0x01, 0x07}},
        // The forbidden and reserved bits do not hide a delimiter (mask 0x7E).
        SpliceCase{
            "delimiter_other_bits", {0x93, 0x00, 0x32, 0x00}, {0x0A, 0x00}, {0x93, 0x00, 0x0A, 0x00, 0x32, 0x00}},
        SpliceCase{"frame_first", {0x32, 0x01, 0x07}, {0x0A, 0x01, 0x55}, {0x0A, 0x01, 0x55, 0x32, 0x01, 0x07}},
        SpliceCase{"delimiter_with_payload", {0x12, 0x01, 0x00}, {0x0A, 0x00}, {0x0A, 0x00, 0x12, 0x01, 0x00}},
        SpliceCase{"has_header",
                   {0x12, 0x00, 0x0A, 0x00, 0x32, 0x00},
                   {0x0A, 0x01, 0x55},
                   {0x12, 0x00, 0x0A, 0x00, 0x32, 0x00}},
        SpliceCase{"no_header", {0x32, 0x01, 0x07}, {}, {0x32, 0x01, 0x07}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velto::media
