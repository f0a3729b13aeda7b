/*
 * Checks the SDP text form of DTLS certificate fingerprints: a generated certificate's fingerprint
 * must print as "sha-256" plus 32 upper-case colon-separated hex bytes and parse back to an equal
 * value. A table of answer-style strings then drives Fingerprint::parse; every accepted variant
 * must print in the one canonical form, and every rejected one must fail as a BadAttribute error
 * with an exact message.
 */
#include "webrtc/dtls/fingerprint.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/dtls_transport.hpp"

namespace velto::webrtc::dtls {
namespace {

// A 32-byte digest in canonical form, used as the expected printout of every accepted case.
constexpr const char* kDigest =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

TEST(Certificate, FingerprintIsUpperCaseSha256InSdpForm) {
  auto first = Certificate::generate();
  auto second = Certificate::generate();
  // Both certificates must exist before their fingerprints are compared.
  ASSERT_TRUE(first && second) << (first ? "" : first.error().message());
  const auto text = (*first)->fingerprint().to_sdp();
  EXPECT_TRUE(std::regex_match(text, std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << text;
  // Two separately generated certificates must not share a fingerprint.
  EXPECT_NE((*first)->fingerprint(), (*second)->fingerprint());
  // Round trip: the printed text must parse back to an equal fingerprint.
  auto parsed = Fingerprint::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (*first)->fingerprint());
}

TEST(Fingerprint, ParsesWhatAnswersCarry) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    const char* error = "";
  };
  // A lower-case copy of kDigest; each char goes through unsigned char because std::tolower on a
  // negative char is undefined.
  const std::string lower = [] {
    std::string text = kDigest;
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }();
  // "short digest" drops the first byte and its colon, leaving 31 bytes; "long digest" adds a
  // 33rd; "not hex" replaces the first byte. Accepted cases show that hex and the function name
  // are case-insensitive and that surrounding blanks are ignored.
  const Case cases[] = {
      {"upper case", std::string("sha-256 ") + kDigest, true},
      {"lower-case hex and name", "SHA-256 " + lower, true},
      {"blanks around", std::string(" \tsha-256  ") + kDigest + " ", true},
      {"sha-1", "sha-1 AB:CD", false, "dtls: fingerprint: unsupported hash function \"sha-1\""},
      {"no name", kDigest, false, "dtls: fingerprint: no hash function before the digest"},
      {"empty", "", false, "dtls: fingerprint: no hash function before the digest"},
      {"short digest", std::string("sha-256 ") + std::string(kDigest).substr(3), false,
       "dtls: fingerprint: digest is not 32 colon-separated hex bytes"},
      {"long digest", std::string("sha-256 ") + kDigest + ":00", false,
       "dtls: fingerprint: digest is not 32 colon-separated hex bytes"},
      {"not hex", std::string("sha-256 ") + "XY" + std::string(kDigest).substr(2), false,
       "dtls: fingerprint: digest is not 32 colon-separated hex bytes"},
      {"other separator", std::string("sha-256 ") + std::regex_replace(kDigest, std::regex(":"), "-"), false,
       "dtls: fingerprint: digest is not 32 colon-separated hex bytes"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto parsed = Fingerprint::parse(item.value);
    // On an unexpected failure, the parse error's message is shown.
    ASSERT_EQ(parsed.has_value(), item.ok) << (parsed ? "" : parsed.error().message());
    if (item.ok) {
      // Each accepted input, whatever its case or blanks, prints as "sha-256 " plus the upper-case
      // kDigest.
      EXPECT_EQ(parsed->to_sdp(), std::string("sha-256 ") + kDigest);
    } else {
      EXPECT_EQ(parsed.error().kind(), DtlsError::Kind::BadAttribute);
      EXPECT_EQ(parsed.error().message(), item.error);
    }
  }
}

}  // namespace
}  // namespace velto::webrtc::dtls
