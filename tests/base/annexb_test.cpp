#include "base/annexb.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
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

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitAnnexB : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAnnexB, SplitsAtStartCodes) {
  const auto& c = GetParam();
  const auto units = split_annexb(c.input);
  ASSERT_EQ(units.size(), c.units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_LE(units[i].offset + units[i].size, c.input.size()) << "unit " << i;
    const auto at = c.input.begin() + static_cast<std::ptrdiff_t>(units[i].offset);
    EXPECT_EQ(Buf(at, at + static_cast<std::ptrdiff_t>(units[i].size)), c.units[i]) << "unit " << i;
  }
}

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

}  // namespace
}  // namespace velto::base
