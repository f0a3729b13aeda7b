// Runs the fuzz target's checks over its seeds, over mutations of them and
// over random inputs, so that the normal build exercises it too.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "fuzz/stun_fuzz.cpp"
#include "tests/support/temp_dir.hpp"

namespace velto::webrtc {
namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  const auto dir = test::source_dir() / "tests" / "fixtures" / "fuzz" / "stun";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(StunFuzz, SeedsMutationsAndNoise) {
  const auto corpus = seeds();
  ASSERT_GE(corpus.size(), 10u);
  std::mt19937 rng(20240601);  // fixed: a failure must repeat
  for (const auto& seed : corpus) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int i = 0; i < 400; ++i) {
      auto input = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const auto at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: input[at] = static_cast<std::uint8_t>(rng()); break;
          case 2: input.resize(at); break;
          default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        }
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> input(rng() % 120);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    // Half of them with a valid header, so the attribute walk gets exercised.
    if (i % 2 == 0 && input.size() >= 20) {
      const auto body = (input.size() - 20) & ~std::size_t{3};
      input.resize(20 + body);
      input[0] &= 0x3F;
      input[2] = static_cast<std::uint8_t>(body >> 8);
      input[3] = static_cast<std::uint8_t>(body);
      input[4] = 0x21, input[5] = 0x12, input[6] = 0xA4, input[7] = 0x42;
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace velto::webrtc
