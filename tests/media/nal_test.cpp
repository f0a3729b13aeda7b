#include "media/nal.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velto::media {
namespace {

using Buf = std::vector<std::uint8_t>;

struct ScanCase {
  const char* name;
  Buf input;
  std::vector<Buf> units;
  std::vector<std::uint8_t> types;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanAnnexB : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanAnnexB, SplitsAtStartCodes) {
  const auto& c = GetParam();
  const auto units = scan_annexb(c.input);
  ASSERT_EQ(units.size(), c.units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(Buf(units[i].data.begin(), units[i].data.end()), c.units[i]) << "unit " << i;
    EXPECT_EQ(units[i].nal_type, c.types[i]) << "unit " << i;
    // Units are views into the input, not copies.
    EXPECT_GE(units[i].data.data(), c.input.data());
    EXPECT_LE(units[i].data.data() + units[i].data.size(), c.input.data() + c.input.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAnnexB,
    ::testing::Values(
        ScanCase{
            "three_then_four", {0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A}, {{0x65, 0x88}, {0x41, 0x9A}}, {5, 1}},
        ScanCase{"empty", {}, {}, {}}, ScanCase{"three_byte_code_at_end", {0, 0, 1}, {}, {}},
        ScanCase{"four_byte_code_in_last_four", {0xAA, 0, 0, 0, 1}, {}, {}},
        ScanCase{"no_start_code", {0x67, 0x42, 0x00, 0x1F}, {}, {}},
        ScanCase{"code_after_code", {0, 0, 1, 0, 0, 1, 0x67}, {{0x67}}, {7}},
        ScanCase{"extra_zero_stays_behind", {0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}, {{0x65, 0x00}, {0x41}}, {5, 1}},
        ScanCase{"leading_bytes_skipped", {0x12, 0x34, 0, 0, 1, 0x68, 0xCE}, {{0x68, 0xCE}}, {8}},
        // The end search stops four bytes short, so a trailing start code stays in the unit.
        ScanCase{"trailing_code_is_payload", {0, 0, 1, 0x09, 0x10, 0, 0, 1}, {{0x09, 0x10, 0, 0, 1}}, {9}},
        ScanCase{"one_byte_unit", {0, 0, 0, 1, 0x06}, {{0x06}}, {6}},
        ScanCase{"short_unit_runs_to_end", {0, 0, 1, 0x06, 0x05}, {{0x06, 0x05}}, {6}},
        // 00 00 03 is emulation prevention, not a start code.
        ScanCase{"emulation_prevention_kept", {0, 0, 1, 0x67, 0, 0, 3, 1, 0x20}, {{0x67, 0, 0, 3, 1, 0x20}}, {7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NalKindTest, ClassifiesEveryType) {
  const NalKind expected[32] = {NalKind::Unspecified, NalKind::Slice, NalKind::Other, NalKind::Other, NalKind::Other,
                                NalKind::Idr,         NalKind::Sei,   NalKind::Sps,   NalKind::Pps,   NalKind::Aud};
  for (std::uint8_t t = 0; t < 32; ++t) {
    EXPECT_EQ(nal_kind(t), t < 10 ? expected[t] : NalKind::Other) << int(t);
  }
  // The forbidden bit and nal_ref_idc are not part of the type.
  const Buf sps = {0, 0, 1, 0xE7, 0x42};
  EXPECT_EQ(scan_annexb(sps).at(0).kind, NalKind::Sps);
}

TEST(NalSummaryTest, CountsKinds) {
  const Buf au = {0,    0, 0, 1,    0x09, 0x10, 0, 0, 0,    1,    0x67, 0x42, 0, 0,    1,    0x68,
                  0xCE, 0, 0, 1,    0x06, 0x05, 0, 0, 1,    0x65, 0x88, 0,    0, 1,    0x41, 0x9A,
                  0,    0, 1, 0x41, 0x9B, 0,    0, 1, 0x0C, 0xFF, 0,    0,    1, 0x00, 0x01};
  EXPECT_EQ(nal_summary(au), "sps=1 pps=1 sei=1 idr=1 slc=2 oth=2");
  EXPECT_EQ(nal_summary(Buf{0, 0, 1, 0x09, 0xF0}), "sps=0 pps=0 sei=0 idr=0 slc=0 oth=0");
  EXPECT_EQ(nal_summary(Buf{}), "sps=0 pps=0 sei=0 idr=0 slc=0 oth=0");
}

base::Bytes bytes(Buf b) { return base::Bytes(std::move(b)); }

TEST(WithParameterSetsTest, FillsUsesAndRefreshesTheCache) {
  std::optional<base::Bytes> cache;
  // A non-key unit without SPS and an empty cache: unchanged, cache stays empty.
  const base::Bytes slice = bytes({0, 0, 1, 0x41, 0x9A});
  base::Bytes out = with_parameter_sets(slice, false, cache);
  EXPECT_TRUE(out.shares_buffer_with(slice));
  EXPECT_FALSE(cache);

  // A key frame with SPS, PPS and an IDR fills the cache with SPS and PPS behind four-byte codes.
  const base::Bytes key = bytes({0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88});
  out = with_parameter_sets(key, true, cache);
  EXPECT_TRUE(out.shares_buffer_with(key));
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}));

  // A key frame without SPS gets the cached sets in front.
  const base::Bytes bare_key = bytes({0, 0, 0, 1, 0x65, 0x99});
  out = with_parameter_sets(bare_key, true, cache);
  EXPECT_EQ(out, bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x99}));

  // A non-key unit with a full cache is not even scanned: its SPS does not replace the cache.
  const base::Bytes other_sps = bytes({0, 0, 1, 0x67, 0x4D, 0, 0x28});
  out = with_parameter_sets(other_sps, false, cache);
  EXPECT_TRUE(out.shares_buffer_with(other_sps));
  EXPECT_EQ(*cache, bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}));

  // A key frame with another SPS refreshes it.
  out = with_parameter_sets(other_sps, true, cache);
  EXPECT_EQ(*cache, bytes({0, 0, 0, 1, 0x67, 0x4D, 0, 0x28}));

  // The encode loop's name does the same.
  EXPECT_EQ(split_nal_units(bare_key, true, cache), bytes({0, 0, 0, 1, 0x67, 0x4D, 0, 0x28, 0, 0, 0, 1, 0x65, 0x99}));
}

TEST(WithParameterSetsTest, CacheFillsFromAnyUnitWhileEmpty) {
  std::optional<base::Bytes> cache;
  with_parameter_sets(bytes({0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x41, 0x01}), false, cache);
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, bytes({0, 0, 0, 1, 0x67, 0x42}));
  // A key frame without SPS and no cache passes unchanged.
  std::optional<base::Bytes> none;
  const base::Bytes key = bytes({0, 0, 1, 0x65, 0x01});
  EXPECT_TRUE(with_parameter_sets(key, true, none).shares_buffer_with(key));
  EXPECT_FALSE(none);
}

TEST(FirstSpsRbspTest, ReadsProfileConstraintsAndLevel) {
  using Out = std::optional<std::array<std::uint8_t, 3>>;
  EXPECT_EQ(first_sps_rbsp(Buf{0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}), (Out{{0x42, 0xC0, 0x1F}}));
  EXPECT_EQ(first_sps_rbsp(Buf{0, 0, 1, 0x67, 0x00, 0x00, 0x03, 0x01}), (Out{{0x00, 0x00, 0x01}}));
  EXPECT_EQ(first_sps_rbsp(Buf{0, 0, 1, 0x67, 0x42, 0x00}), std::nullopt);
  // "67 42" alone: the scan keeps its unit, but two payload bytes are too few.
  EXPECT_EQ(first_sps_rbsp(Buf{0, 0, 1, 0x67, 0x42}), std::nullopt);
  EXPECT_EQ(first_sps_rbsp(Buf{0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}), std::nullopt);
  // Only the first SPS counts, whatever comes before it.
  EXPECT_EQ(first_sps_rbsp(Buf{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 0x4D, 0x40, 0x28, 0, 0, 1, 0x67, 0x64, 0, 0x33}),
            (Out{{0x4D, 0x40, 0x28}}));
  EXPECT_EQ(first_sps_rbsp(Buf{}), std::nullopt);
}

TEST(Av1SequenceHeaderTest, WalksObus) {
  struct Case {
    const char* name;
    Buf input;
    bool expected;
  } cases[] = {
      {"sequence_header", {0x0A, 0x00}, true},
      {"after_temporal_delimiter", {0x12, 0x00, 0x0A, 0x00}, true},
      {"frame_without_size_first", {0x30, 0x01, 0x0A, 0x00}, false},
      {"size_cut_short", {0x12, 0x80}, false},
      {"empty", {}, false},
      {"skips_payload", {0x32, 0x03, 0xAA, 0xBB, 0xCC, 0x0A, 0x00}, true},
      {"two_byte_size", {0x32, 0x82, 0x00, 0xAA, 0xBB, 0x0A, 0x00}, true},
      {"size_past_end", {0x32, 0x81, 0x01, 0xAA, 0x0A, 0x00}, false},  // 129 bytes of payload
      {"size_runs_to_end", {0x32, 0x01, 0xAA}, false},
      {"extension_byte_skipped", {0x16, 0x40, 0x00, 0x0E, 0x40, 0x00}, true},
      {"extension_byte_missing", {0x16}, false},
      {"five_byte_size_with_more", {0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x0A}, false},
      {"five_byte_size_ok", {0x12, 0x80, 0x80, 0x80, 0x80, 0x00, 0x0A, 0x00}, true},
      {"forbidden_bit_ignored", {0x8A, 0x00}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(av1_has_sequence_header(c.input), c.expected) << c.name;
}

// Random and truncated inputs: the readers stay inside their buffers (the
// sanitizer build checks the reads) and units stay in order.
TEST(BitstreamReadersTest, SurviveArbitraryBytes) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    Buf b(rng() % 64);
    // Mostly zeros and ones, so that start codes and OBU headers are common.
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 2);
    const auto units = scan_annexb(b);
    const std::uint8_t* last = b.data();
    for (const auto& u : units) {
      ASSERT_FALSE(u.data.empty());
      ASSERT_GE(u.data.data(), last);
      last = u.data.data() + u.data.size();
      ASSERT_LE(last, b.data() + b.size());
    }
    nal_summary(b);
    first_sps_rbsp(b);
    av1_has_sequence_header(b);
    std::optional<base::Bytes> cache;
    with_parameter_sets(base::Bytes(b), round % 2 == 0, cache);
  }
}

}  // namespace
}  // namespace velto::media
