// Runs the fuzz targets over their seeds and a few thousand mutations of
// them, so the normal and sanitizer builds exercise them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tests/support/fixture.hpp"
#include "tests/support/temp_dir.hpp"

// Each fuzz source is compiled in with its entry point given the name defined here, so all three
// can sit in one binary and be passed to run_seeds_and_mutations.
#define VELTO_FUZZ_ENTRY rtcp_fuzz_entry
#include "fuzz/rtcp_fuzz.cpp"
#undef VELTO_FUZZ_ENTRY
#define VELTO_FUZZ_ENTRY sdp_answer_fuzz_entry
#include "fuzz/sdp_answer_fuzz.cpp"
#undef VELTO_FUZZ_ENTRY
#define VELTO_FUZZ_ENTRY dtls_transport_fuzz_entry
#include "fuzz/dtls_transport_fuzz.cpp"
#undef VELTO_FUZZ_ENTRY

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

// Every file in the target's fixture directory becomes a seed, and at least one is required. The
// entry's return value is ignored: a round passes unless the target crashes or a sanitizer trips.
void run_seeds_and_mutations(const char* name, Entry entry, int rounds) {
  std::vector<std::vector<std::byte>> seeds;
  for (const auto& file :
       std::filesystem::directory_iterator(velto::test::source_dir() / "tests/fixtures/fuzz" / name)) {
    seeds.push_back(velto::test::read_fixture(std::string("fuzz/") + name + "/" + file.path().filename().string()));
  }
  ASSERT_FALSE(seeds.empty());
  auto run = [entry](const std::vector<std::byte>& b) {
    entry(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  };
  for (const auto& seed : seeds) run(seed);
  // A fixed seed makes the mutated inputs the same on every run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < rounds; ++round) {
    auto input = seeds[rng() % seeds.size()];
    // Rounds cycle through four mutation kinds in turn.
    switch (round % 4) {
      case 0:  // flip bits
        // Up to four single-bit flips at random positions; an empty seed is left as it is.
        for (int i = 0; i < 4 && !input.empty(); ++i) input[rng() % input.size()] ^= std::byte(1u << (rng() % 8));
        break;
      case 1:  // cut
        // Truncates to any length from zero to the full size.
        input.resize(rng() % (input.size() + 1));
        break;
      case 2:  // splice two seeds
        // Inserts a prefix of another seed at a random position; an empty seed is skipped, since
        // taking a remainder by its size would divide by zero.
        if (const auto& other = seeds[rng() % seeds.size()]; !other.empty()) {
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng() % (input.size() + 1)), other.begin(),
                       other.begin() + static_cast<std::ptrdiff_t>(rng() % other.size()));
        }
        break;
      default:  // random bytes
        // Replaces the input with 0 to 255 random bytes.
        input.resize(rng() % 256);
        for (auto& b : input) b = std::byte(rng() & 0xff);
    }
    run(input);
  }
}

// Each target gets its own round count.
TEST(FuzzTargets, RtcpSeedsAndMutations) { run_seeds_and_mutations("rtcp", rtcp_fuzz_entry, 20000); }
TEST(FuzzTargets, SdpAnswerSeedsAndMutations) { run_seeds_and_mutations("sdp_answer", sdp_answer_fuzz_entry, 5000); }
// Every input of the established modes costs a handshake: fewer rounds.
TEST(FuzzTargets, DtlsTransportSeedsAndMutations) {
  run_seeds_and_mutations("dtls_transport", dtls_transport_fuzz_entry, 400);
}

}  // namespace
