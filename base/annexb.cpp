#include "base/annexb.hpp"

#include <cstring>

namespace velto::base {
namespace {

struct StartCode {
  std::size_t at;    // first byte of the code
  std::size_t size;  // 3 or 4; 0: none
};

// The first start code at or after `from`, by the rules in the header. Every
// start code ends in a 01 byte with two zeros before it, so the scan jumps
// from 01 to 01 with memchr instead of testing every byte: a frame's
// payload has few of them. The first 01 that has two zeros before it ends
// the earliest code (any code before it would need a 01 of its own there);
// a third zero before those two makes it a four-byte code, when that zero
// lies within the scan.
StartCode next_start_code(std::span<const std::byte> d, std::size_t from) {
  const auto n = d.size();
  // A code needs a byte after its 01, so the 01 lies before n - 1.
  if (n < 4 || from + 2 >= n - 1) return {n, 0};
  const auto* base = reinterpret_cast<const unsigned char*>(d.data());
  std::size_t q = from + 2;
  while (q < n - 1) {
    const void* hit = std::memchr(base + q, 1, n - 1 - q);
    if (hit == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - base);
    if (base[q - 1] == 0 && base[q - 2] == 0) {
      if (q >= from + 3 && base[q - 3] == 0) return {q - 3, 4};
      return {q - 2, 3};
    }
    ++q;
  }
  return {n, 0};
}

}  // namespace

std::vector<NalRange> split_annexb(std::span<const std::byte> data) {
  std::vector<NalRange> units;
  auto code = next_start_code(data, 0);
  while (code.size != 0) {
    const auto p = code.at + code.size;
    code = next_start_code(data, p);
    const auto end = code.size != 0 ? code.at : data.size();
    if (end > p) units.push_back(NalRange{p, end - p});
  }
  return units;
}

}  // namespace velto::base
