#include "base/annexb.hpp"

namespace velto::base {
namespace {

// Length of the start code at j (3 or 4), or 0.
std::size_t start_code_at(std::span<const std::byte> d, std::size_t j) {
  const auto n = d.size();
  if (j + 3 >= n || d[j] != std::byte{0} || d[j + 1] != std::byte{0}) return 0;
  if (d[j + 2] == std::byte{1}) return 3;
  if (d[j + 2] == std::byte{0} && j + 4 < n && d[j + 3] == std::byte{1}) return 4;
  return 0;
}

}  // namespace

std::vector<NalRange> split_annexb(std::span<const std::byte> data) {
  std::vector<NalRange> units;
  const auto n = data.size();
  std::size_t j = 0;
  std::size_t code = 0;
  while (j + 3 < n && (code = start_code_at(data, j)) == 0) ++j;
  if (code == 0) return units;
  std::size_t p = j + code;
  for (;;) {
    std::size_t k = p;
    std::size_t next = 0;
    while (k + 3 < n && (next = start_code_at(data, k)) == 0) ++k;
    const auto end = next != 0 ? k : n;
    if (end > p) units.push_back(NalRange{p, end - p});
    if (next == 0) break;
    p = k + next;
  }
  return units;
}

}  // namespace velto::base
