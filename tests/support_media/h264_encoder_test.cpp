/*
 * Checks that the H.264 test encoder emits the expected NAL units per frame, for several
 * profile-level-ids and presets. nal_summary counts NAL types per frame and first_sps_rbsp returns
 * three SPS bytes, and both are compared with fixed expectations. Forced key frames and the
 * key-frame interval are tested, and unsupported profiles, malformed ids and odd widths must be
 * rejected.
 */
#include "tests/support/media/test_h264_encoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "media/nal.hpp"

namespace velto::test {
namespace {

using media::first_sps_rbsp;
using media::nal_summary;

// A key frame after the first holds exactly one SPS, one PPS and one IDR slice, and a delta frame
// holds a single non-IDR slice; any extra NAL shows up in "oth".
constexpr const char* kKeySummary = "sps=1 pps=1 sei=0 idr=1 slc=0 oth=0";
constexpr const char* kDeltaSummary = "sps=0 pps=0 sei=0 idr=0 slc=1 oth=0";

struct ProfileCase {
  const char* name;
  const char* profile_level_id;
  const char* preset;
  // The three bytes expected right after the SPS NAL header: profile_idc, the constraint flags and
  // level_idc, matching the hex of profile_level_id.
  std::array<std::uint8_t, 3> sps;
};

// Lets gtest print the case name instead of a raw byte dump in failure messages.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class H264Profiles : public ::testing::TestWithParam<ProfileCase> {};

// Key frames every `keyint` frames carry SPS, PPS and an IDR; the rest are
// one P slice; the SPS states the asked profile-level-id.
TEST_P(H264Profiles, KeyFramesCarryParameterSetsWithTheProfile) {
  const auto& c = GetParam();
  TestH264Encoder::Options o;
  o.profile_level_id = c.profile_level_id;
  o.preset = c.preset;
  o.keyint = 10;
  TestH264Encoder encoder(o);
  std::chrono::nanoseconds total{0};
  for (int i = 0; i < 30; ++i) {
    const auto f = encoder.next();
    total += f.duration;
    ASSERT_FALSE(f.data.empty());
    const bool key = i % 10 == 0;
    EXPECT_EQ(f.keyframe, key) << i;
    // x264 adds its version SEI to the first frame only.
    const auto summary = nal_summary(f.data);
    if (i == 0) {
      EXPECT_EQ(summary, "sps=1 pps=1 sei=1 idr=1 slc=0 oth=0");
    } else {
      EXPECT_EQ(summary, key ? kKeySummary : kDeltaSummary) << i;
    }
    if (key) {
      // Only key frames carry an SPS, so the profile bytes are checked on frames 0, 10 and 20.
      EXPECT_EQ(first_sps_rbsp(f.data), c.sps) << i;
    }
  }
  // 30 frames at 30 fps: exactly one second, so timestamps do not drift.
  EXPECT_EQ(total, std::chrono::seconds(1));
}

// The name generator turns each case's name into the test name suffix, so the names must be unique
// and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, H264Profiles,
                         ::testing::Values(ProfileCase{"cb_ultrafast", "42e01f", "ultrafast", {0x42, 0xe0, 0x1f}},
                                           ProfileCase{"cb_veryfast", "42e01f", "veryfast", {0x42, 0xe0, 0x1f}},
                                           ProfileCase{"cb_no_set2", "42c01f", "ultrafast", {0x42, 0xc0, 0x1f}},
                                           ProfileCase{"main_ultrafast", "4d001f", "ultrafast", {0x4d, 0x00, 0x1f}},
                                           ProfileCase{"main_veryfast", "4d001f", "veryfast", {0x4d, 0x00, 0x1f}},
                                           ProfileCase{"main_level_4", "4d0028", "ultrafast", {0x4d, 0x00, 0x28}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TestH264Encoder, ForcedKeyFrameComesNextAndRestartsTheInterval) {
  TestH264Encoder::Options o;
  o.keyint = 8;
  TestH264Encoder encoder(o);
  for (int i = 0; i < 3; ++i) encoder.next();
  encoder.force_keyframe();
  const auto forced = encoder.next();
  EXPECT_TRUE(forced.keyframe);
  EXPECT_EQ(nal_summary(forced.data), kKeySummary);
  // Default options give the constrained Baseline id 42e01f, level byte 0x1f.
  EXPECT_EQ(first_sps_rbsp(forced.data), (std::array<std::uint8_t, 3>{0x42, 0xe0, 0x1f}));
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(encoder.next().keyframe) << i;
  EXPECT_TRUE(encoder.next().keyframe);
  // Three frames, the forced one, seven deltas and one key frame make twelve produced frames.
  EXPECT_EQ(encoder.frame_index(), 12u);
}

TEST(TestH264Encoder, RejectsWhatItCannotMake) {
  struct Bad {
    const char* profile_level_id;
    int width;
  };
  // The first three ids are profiles the encoder does not make. The last four cases are too short,
  // not hex, level byte zero, and a valid id paired with an odd width.
  for (const auto& b : {Bad{"42001f", 640},  // Baseline without set1 may use FMO
                        Bad{"640028", 640},  // High
                        Bad{"4d801f", 640},  // Main claiming Baseline conformance
                        Bad{"42e0", 640}, Bad{"42e0zz", 640}, Bad{"42e000", 640}, Bad{"42e01f", 641}}) {  // odd width
    TestH264Encoder::Options o;
    o.profile_level_id = b.profile_level_id;
    o.width = b.width;
    EXPECT_THROW(TestH264Encoder{o}, std::invalid_argument) << b.profile_level_id << " " << b.width;
  }
}

}  // namespace
}  // namespace velto::test
