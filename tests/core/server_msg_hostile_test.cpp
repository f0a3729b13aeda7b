// Hostile server input: the reader must answer every text with a message or
// an error, in time proportional to its length, without crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/server_msg.hpp"
#include "tests/support/temp_dir.hpp"

// The fuzz target itself, under a name of its own in this program.
#define LLVMFuzzerTestOneInput server_msg_fuzz_one
#include "fuzz/server_msg_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace velto::core {
namespace {

// Reduces a parse to "ok" or to the error message, so tests can compare the exact text, position
// included.
std::string error_text(std::string_view text) {
  const auto m = ServerMsg::from_json(text);
  return m ? std::string("ok") : m.error().message();
}

// Calls the fuzz entry point renamed by the macro above, viewing the string's chars as bytes
// without copying.
void run_target(const std::string& text) {
  server_msg_fuzz_one(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(ServerMsgHostile, DeepNestingStopsAtTheLimit) {
  // A bare array is the array form: its first element must be the tag.
  EXPECT_EQ(error_text(std::string(1'000'000, '[')),
            "invalid type: sequence, expected variant identifier at line 1 column 1");
  // After a valid tag, a million '[' must stop at the recursion limit rather than exhaust the
  // stack. Column 135 is the 8-character head plus 127 brackets. The two cases below fit the same
  // count: 5 × 127 + 1 = 636, and 16 + 127 = 143.
  EXPECT_EQ(error_text("[\"live\"," + std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 135");
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_text(objects), "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(error_text("{\"t\":\"live\",\"x\":" + std::string(500'000, '[')),
            "recursion limit exceeded at line 1 column 143");
}

// Digits that overflow fail as out of range at the column of the last digit: the head length plus
// the digit count. An exponent of 100,000 nines fails the same way.
TEST(ServerMsgHostile, HugeNumbers) {
  const std::string head = R"({"t":"error","message":"m","retry_after":)";
  EXPECT_EQ(error_text(head + std::string(1'000'000, '7') + "}"),
            fmt::format("number out of range at line 1 column {}", head.size() + 1'000'000));
  EXPECT_EQ(error_text(head + "1e" + std::string(100'000, '9') + "}"),
            fmt::format("number out of range at line 1 column {}", head.size() + 100'002));
  // Vanishingly small or zero with an enormous exponent: a double zero.
  EXPECT_EQ(error_text(head + "1e-" + std::string(100'000, '9') + "}"),
            "invalid type: floating point `0.0`, expected u64");
  EXPECT_EQ(error_text(head + "0." + std::string(100'000, '0') + "1}"),
            "invalid type: floating point `0.0`, expected u64");
}

// An 8 MiB sdp string must be read back byte for byte.
TEST(ServerMsgHostile, LongStringsAndBadText) {
  const std::string sdp(8 << 20, 'a');
  const auto offer = ServerMsg::from_json(R"({"t":"offer","from":"v","sdp":")" + sdp + "\"}");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->get_if<ServerMsg::Offer>()->sdp, sdp);

  // The 2^20 backslashes escape each other in pairs, so the input ends inside the string. The
  // column is the 31-character head plus 2^20.
  EXPECT_EQ(error_text("{\"t\":\"offer\",\"from\":\"v\",\"sdp\":\"" + std::string(1 << 20, '\\')),
            fmt::format("EOF while parsing a string at line 1 column {}", 31 + (1 << 20)));
  EXPECT_EQ(error_text("{\"t\":\"off\xff\xfe"
                       "er\"}"),
            "invalid unicode code point at line 1 column 14");
  EXPECT_EQ(error_text(R"({"t":"offer","from":"\udfff","sdp":""})"),
            "lone leading surrogate in hex escape at line 1 column 27");
  EXPECT_EQ(error_text(R"({"t":"offer","from":"\ud800\ud800","sdp":""})"),
            "lone leading surrogate in hex escape at line 1 column 33");
  // The explicit length of 8 keeps the NUL and the text after it.
  EXPECT_EQ(error_text(std::string("{\"t\"\0:1}", 8)), "expected `:` at line 1 column 5");
}

// Reads every fixture file in binary mode, so the bytes are unchanged. Directory order does not
// matter, because the seeds are used only as a pool.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() / "tests/fixtures/fuzz/server_msg")) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// There must be at least 10 seeds; all of them are valid JSON, and exactly two fail as server
// messages.
TEST(ServerMsgHostile, SeedsReadAsExpected) {
  const auto all = seeds();
  ASSERT_GE(all.size(), 10u);
  int messages = 0;
  for (const auto& s : all) messages += ServerMsg::from_json(s).has_value();
  // Every seed is valid JSON; all but the two with bad fields are messages.
  for (const auto& s : all) EXPECT_TRUE(base::json::parse(s)) << s;
  EXPECT_EQ(messages, static_cast<int>(all.size()) - 2);
}

// A few thousand mutations of the seeds through the fuzz target: byte flips,
// inserted JSON tokens, cuts and splices.
TEST(ServerMsgHostile, MutatedSeedsNeverCrash) {
  const auto all = seeds();
  const std::string_view tokens[] = {"[",        "]",
                                     "{",        "}",
                                     ",",        ":",
                                     "\"",       "\\",
                                     "\\u",      "\\ud800",
                                     "\\udc00",  "null",
                                     "-",        "0",
                                     "1e",       ".",
                                     "e+",       "\"t\"",
                                     "\"live\"", "18446744073709551616",
                                     "\xff",     "\xc3",
                                     "\n",       " ",
                                     "\x01",     std::string_view("\0", 1)};
  // A fixed seed makes every run perform the same mutations, so a crash reproduces.
  std::mt19937 rng(20241215);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20'000; ++round) {
    std::string s = all[pick(all.size())];
    // Each round makes 1 to 4 edits and stops early once the string is empty, since pick needs a
    // nonzero range.
    for (int edits = 1 + static_cast<int>(pick(4)); edits > 0 && !s.empty(); --edits) {
      const auto at = pick(s.size());
      switch (pick(5)) {
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << pick(8))); break;
        case 1: s.insert(at, tokens[pick(std::size(tokens))]); break;
        case 2: s.erase(at, 1 + pick(8)); break;
        case 3: s.resize(at); break;
        default: {
          const auto& other = all[pick(all.size())];
          const auto from = pick(other.size());
          // from is below other.size() and the length is 1 to other.size() - from, so the spliced
          // piece stays inside other.
          s.insert(at, other.substr(from, pick(other.size() - from) + 1));
        }
      }
    }
    // No result is checked: the call only has to return.
    run_target(s);
  }
}

}  // namespace
}  // namespace velto::core
