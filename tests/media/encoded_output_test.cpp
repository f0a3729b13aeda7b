/*
 * Checks the H.264 and AV1 output rewriting. append_constrained_sps is given single SPS units and
 * must set bit 0x40 of the third byte only when the second byte is 66. rewrite_h264_output is
 * given a series of encoder outputs that share one optional parameter-set cache, and each step
 * states what is sent, whether it is a key frame and what the cache holds afterwards. av1_output
 * must put the given sequence header in front of key frames that lack one.
 */
#include "media/encoded_output.hpp"

#include <gtest/gtest.h>

namespace velto::media {
namespace {

using Buf = std::vector<std::uint8_t>;

// Copies the bytes out so gtest can compare and print them as a vector.
Buf bytes_of(const base::Bytes& b) { return Buf(b.span().begin(), b.span().end()); }
// Joins the parts in order, e.g. cat({sc4, pps}) gives the four start-code bytes followed by the
// four PPS bytes.
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Annex B start codes: the rewriter accepts both lengths, and every unit it sends is led by the
// four-byte one.
const Buf sc3 = {0, 0, 1};
const Buf sc4 = {0, 0, 0, 1};

struct SpsCase {
  const char* name;
  Buf sps;
  Buf sent;
};
// Lets gtest name a failing case by its name rather than dumping its bytes.
void PrintTo(const SpsCase& c, std::ostream* os) { *os << c.name; }

class ConstrainedSps : public ::testing::TestWithParam<SpsCase> {};

// In these cases profile 66 gets 0x40 ORed into the third byte, keeping a 0x80 already there;
// profiles 77 and 100, and a baseline SPS of only three bytes, are copied unchanged.
TEST_P(ConstrainedSps, SetsConstraintSet1OnBaselineOnly) {
  Buf out;
  // out starts empty, so afterwards it holds exactly what was appended.
  append_constrained_sps(out, GetParam().sps);
  EXPECT_EQ(out, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstrainedSps,
    ::testing::Values(SpsCase{"baseline_set0", {0x67, 66, 0x80, 0x1F, 0xE9}, {0x67, 66, 0xC0, 0x1F, 0xE9}},
                      SpsCase{"baseline_none", {0x67, 66, 0x00, 0x1F}, {0x67, 66, 0x40, 0x1F}},
                      SpsCase{"baseline_already", {0x67, 66, 0xC0, 0x1F}, {0x67, 66, 0xC0, 0x1F}},
                      SpsCase{"main", {0x67, 77, 0x00, 0x1F}, {0x67, 77, 0x00, 0x1F}},
                      SpsCase{"high", {0x67, 100, 0x00, 0x28}, {0x67, 100, 0x00, 0x28}},
                      SpsCase{"three_bytes", {0x67, 66, 0x00}, {0x67, 66, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// One encoder output after another through the same parameter-set cache.
struct Step {
  // The encoder's raw bytes for this step, and whether the encoder marked them as a clean point.
  Buf output;
  bool clean_point = false;
  std::optional<Buf> sent;  // none: nothing is sent
  // Whether the sent unit must be flagged as a key frame; checked only when something is sent.
  bool key = false;
  // The cache expected after the step; none means nothing has been cached yet.
  std::optional<Buf> cache_after;
};
struct RewriteCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

const Buf sps = {0x67, 66, 0x00, 0x1F, 0xE9};
const Buf sps_constrained = {0x67, 66, 0x40, 0x1F, 0xE9};
const Buf pps = {0x68, 0xCE, 0x3C, 0x80};
const Buf idr = {0x65, 0x88, 0x84, 0x21};
const Buf slice = {0x41, 0x9A, 0x22};
const Buf sei = {0x06, 0x05, 0x01, 0x80};
const Buf aud = {0x09, 0xF0};
const Buf filler = {0x0C, 0xFF, 0xFF, 0x80};
// The cache after an SPS and PPS are seen: the constrained SPS and the PPS, each behind a
// four-byte start code.
const Buf cached = cat({sc4, sps_constrained, sc4, pps});

class RewriteH264 : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteH264, SendsCleanAnnexB) {
  // One cache per case, carried through its steps, so a later IDR can be checked for the sets an
  // earlier step stored.
  std::optional<base::Bytes> cache;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& step = GetParam().steps[i];
    const auto unit = rewrite_h264_output(step.output, step.clean_point, cache);
    // Stops the case at the first step whose sent-or-not differs, since the following steps build
    // on this one's cache.
    ASSERT_EQ(unit.has_value(), step.sent.has_value()) << "step " << i;
    if (unit) {
      EXPECT_EQ(bytes_of(unit->data), *step.sent) << "step " << i;
      EXPECT_EQ(unit->keyframe, step.key) << "step " << i;
    }
    ASSERT_EQ(cache.has_value(), step.cache_after.has_value()) << "step " << i;
    if (cache) {
      EXPECT_EQ(bytes_of(*cache), *step.cache_after) << "step " << i;
    }
  }
}

// In these cases an IDR or a clean point is a key frame and gets the cache in front unless its own
// SPS and PPS are already in it. Plain slices are sent alone, and AUD, SEI and filler units are
// dropped. An output holding only sets refreshes the cache and sends nothing, and bytes without a
// start code send nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteH264,
    ::testing::Values(
        RewriteCase{"idr_with_sets",
                    {{cat({sc3, sps, sc3, pps, sc3, idr}), false, cat({sc4, sps_constrained, sc4, pps, sc4, idr}), true,
                      cached}}},
        RewriteCase{"later_idr_gets_the_cache",
                    {{cat({sc3, sps, sc3, pps, sc3, idr}), false, cat({sc4, sps_constrained, sc4, pps, sc4, idr}), true,
                      cached},
                     {cat({sc4, slice}), false, cat({sc4, slice}), false, cached},
                     {cat({sc4, idr}), false, cat({cached, sc4, idr}), true, cached},
                     // A non-IDR picture the encoder marks as a clean point is a key frame too.
                     {cat({sc3, slice}), true, cat({cached, sc4, slice}), true, cached}}},
        RewriteCase{"sei_aud_and_filler_dropped",
                    {{cat({sc4, aud, sc4, sei, sc3, sps, sc3, pps, sc3, idr, sc3, filler}), false,
                      cat({sc4, sps_constrained, sc4, pps, sc4, idr}), true, cached}}},
        RewriteCase{"sets_alone_refresh_the_cache",
                    {{cat({sc3, sps, sc3, pps}), false, std::nullopt, false, cached},
                     {cat({sc3, idr}), false, cat({cached, sc4, idr}), true, cached}}},
        RewriteCase{"sei_alone_is_not_sent", {{cat({sc4, sei}), false, std::nullopt, false, std::nullopt}}},
        RewriteCase{"idr_before_any_sps",
                    {{cat({sc4, aud, sc3, sei, sc3, idr}), false, cat({sc4, idr}), true, std::nullopt}}},
        RewriteCase{"no_start_code", {{Buf{0x67, 0x42, 0x00, 0x1F}, false, std::nullopt, false, std::nullopt}}},
        // Data partitions (types 2 to 4) count as pictures; types 0 and 13+ pass unchanged.
        RewriteCase{"partitions_and_others",
                    {{cat({sc3, Buf{0x02, 0x11}, sc3, Buf{0x00, 0x07}, sc3, Buf{0x0E, 0x05}}), false,
                      cat({sc4, Buf{0x02, 0x11}, sc4, Buf{0x00, 0x07}, sc4, Buf{0x0E, 0x05}}), false, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Av1Output, SequenceHeaderInFrontOfKeyFramesThatLackIt) {
  const Buf header = {0x0A, 0x03, 0x00, 0x00, 0x00};  // sequence header OBU, 3-byte payload
  // A key frame with no sequence header in it.
  const Buf key_frame = {0x12, 0x00, 0x32, 0x02, 0x10, 0x20};
  // The same frame with the header placed after its first two bytes, so a header anywhere in the
  // output counts as present.
  const Buf with_header = cat({Buf{0x12, 0x00}, header, Buf{0x32, 0x02, 0x10, 0x20}});

  // With the header missing, the result is the header followed by the whole key frame, flagged as
  // a key frame.
  const auto prefixed = av1_output(key_frame, true, header);
  EXPECT_EQ(bytes_of(prefixed.data), cat({header, key_frame}));
  EXPECT_TRUE(prefixed.keyframe);
  // A key frame that already carries the header comes back byte for byte.
  EXPECT_EQ(bytes_of(av1_output(with_header, true, header).data), with_header);
  // A delta frame is never prefixed, even when a header is known.
  const auto delta = av1_output(key_frame, false, header);
  EXPECT_EQ(bytes_of(delta.data), key_frame);
  EXPECT_FALSE(delta.keyframe);
  // No header read from the encoder: nothing to put in front.
  EXPECT_EQ(bytes_of(av1_output(key_frame, true, {}).data), key_frame);
}

}  // namespace
}  // namespace velto::media
