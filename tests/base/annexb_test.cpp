/*
 * Checks split_annexb, which finds the units between start codes in an Annex B byte stream and
 * returns offset and size ranges into the input. A table of edge cases fixes the rules. A random
 * comparison against a literal, position-by-position reading then checks the faster scan on many
 * generated streams.
 */
#include "base/annexb.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace velto::base {
namespace {

using Buf = std::vector<std::byte>;

Buf buf(std::initializer_list<int> values) {
  Buf out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

struct SplitCase {
  const char* name;
  Buf input;
  std::vector<Buf> units;
};

// Lets gtest name a case by its label instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitAnnexB : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAnnexB, SplitsAtStartCodes) {
  const auto& c = GetParam();
  const auto units = split_annexb(c.input);
  ASSERT_EQ(units.size(), c.units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Each range must lie inside the input before its bytes are compared.
    ASSERT_LE(units[i].offset + units[i].size, c.input.size()) << "unit " << i;
    const auto at = c.input.begin() + static_cast<std::ptrdiff_t>(units[i].offset);
    EXPECT_EQ(Buf(at, at + static_cast<std::ptrdiff_t>(units[i].size)), c.units[i]) << "unit " << i;
  }
}

// In these cases a start code counts only with at least one byte after it, bytes before the first
// code belong to no unit, and empty units between back-to-back codes are skipped. Of extra zeros
// before 00 00 01, three with the 01 form a four-byte code and the rest stay in the unit before
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAnnexB,
    ::testing::Values(
        SplitCase{"three_then_four",
                  buf({0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A}),
                  {buf({0x65, 0x88}), buf({0x41, 0x9A})}},
        SplitCase{"empty", {}, {}}, SplitCase{"three_byte_code_at_end", buf({0, 0, 1}), {}},
        SplitCase{"four_byte_code_in_last_four", buf({0xAA, 0, 0, 0, 1}), {}},
        SplitCase{"no_start_code", buf({0x67, 0x42, 0x00, 0x1F}), {}},
        SplitCase{"code_after_code", buf({0, 0, 1, 0, 0, 1, 0x67}), {buf({0x67})}},
        SplitCase{"four_byte_code_after_code", buf({0, 0, 1, 0, 0, 0, 1, 0x67}), {buf({0x67})}},
        SplitCase{
            "extra_zero_stays_behind", buf({0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}), {buf({0x65, 0x00}), buf({0x41})}},
        SplitCase{"leading_bytes_skipped", buf({0x12, 0x34, 0, 0, 1, 0x68, 0xCE}), {buf({0x68, 0xCE})}},
        SplitCase{"trailing_code_is_payload", buf({0, 0, 1, 0x09, 0x10, 0, 0, 1}), {buf({0x09, 0x10, 0, 0, 1})}},
        SplitCase{"trailing_four_byte_code_is_payload", buf({0, 0, 1, 0x09, 0, 0, 0, 1}), {buf({0x09, 0, 0, 0, 1})}},
        SplitCase{"code_before_last_byte_splits",
                  buf({0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x55}),
                  {buf({0x09, 0x10}), buf({0x55})}},
        SplitCase{"one_byte_unit", buf({0, 0, 0, 1, 0x06}), {buf({0x06})}},
        SplitCase{"short_unit_runs_to_end", buf({0, 0, 1, 0x06, 0x05}), {buf({0x06, 0x05})}},
        // 00 00 03 is emulation prevention, not a start code.
        SplitCase{
            "emulation_prevention_kept", buf({0, 0, 1, 0x67, 0, 0, 3, 1, 0x20}), {buf({0x67, 0, 0, 3, 1, 0x20})}}),
    [](const auto& info) { return std::string(info.param.name); });

// The rules read literally: a start code is tested at every position.
std::vector<NalRange> split_byte_by_byte(std::span<const std::byte> d) {
  const auto n = d.size();
  // Returns the length of a start code at j, or 0. A 3-byte code needs a byte after it (j + 3 <
  // n), and so does a 4-byte one (j + 4 < n), so a code ending the input never counts.
  auto code_at = [&](std::size_t j) -> std::size_t {
    if (j + 3 >= n || d[j] != std::byte{0} || d[j + 1] != std::byte{0}) return 0;
    if (d[j + 2] == std::byte{1}) return 3;
    if (d[j + 2] == std::byte{0} && j + 4 < n && d[j + 3] == std::byte{1}) return 4;
    return 0;
  };
  std::vector<NalRange> units;
  std::size_t j = 0;
  std::size_t code = 0;
  while (j + 3 < n && (code = code_at(j)) == 0) ++j;
  if (code == 0) return units;
  for (std::size_t p = j + code;;) {
    std::size_t k = p;
    std::size_t next = 0;
    while (k + 3 < n && (next = code_at(k)) == 0) ++k;
    // A unit ends where the next code begins, or at the end of the input.
    const auto end = next != 0 ? k : n;
    // Back-to-back codes give an empty span, which is not kept.
    if (end > p) units.push_back(NalRange{p, end - p});
    if (next == 0) break;
    p = k + next;
  }
  return units;
}

// The scan jumps between 01 bytes; on streams dense with zeros and ones
// (runs of zeros, codes back to back, codes at both ends) it must find the
// units the literal rules find.
TEST(SplitAnnexB, FindsWhatATestAtEveryPositionFinds) {
  // A fixed seed, so a failing round can be reproduced by its number.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    Buf input(random() % 40);
    for (auto& b : input) {
      const auto r = random() % 8;
      // Half the bytes are zero and a quarter are one, the rest 3 or 0x65, so start codes, runs of
      // zeros and 00 00 03 patterns are frequent in lengths up to 39.
      b = static_cast<std::byte>(r < 4 ? 0 : r < 6 ? 1 : r == 6 ? 3 : 0x65);
    }
    const auto got = split_annexb(input);
    const auto want = split_byte_by_byte(input);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, want[i].offset) << "round " << round << " unit " << i;
      EXPECT_EQ(got[i].size, want[i].size) << "round " << round << " unit " << i;
    }
  }
}

}  // namespace
}  // namespace velto::base
