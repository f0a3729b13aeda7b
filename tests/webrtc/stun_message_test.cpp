/*
 * Checks the STUN codec against fixed sample datagrams read from fixtures and against messages
 * built here. Message::parse reads the header and the attributes, the typed accessors decode them,
 * check_integrity verifies the HMAC with a key, and serialize must give back the sample bytes
 * exactly. Keys are either a password's raw bytes or an MD5 digest computed with OpenSSL, and a
 * reusable IntegrityKey is compared with OpenSSL's one-shot HMAC-SHA1. A table of hex datagrams
 * ties each parse failure to the text of its error, and the last tests cover header checks that
 * look at raw datagrams without a full parse.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/fixture.hpp"
#include "webrtc/stun/attributes.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::webrtc::stun {
namespace {

// Reinterprets the characters as bytes with no digest, which is the form a short-term key takes
// here; an empty view gives an empty key.
std::vector<std::byte> key_of(std::string_view text) {
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

// RFC 5389 15.4 long-term key: MD5(username ":" realm ":" SASLprep(password)).
std::vector<std::byte> long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  // The colon-joined text is digested exactly as given; the reported size goes unused because an
  // MD5 digest is always 16 bytes.
  const auto input = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
  std::array<unsigned char, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_md5(), nullptr);
  std::vector<std::byte> key;
  for (auto b : digest) key.push_back(std::byte(b));
  return key;
}

// The short-term key of the sample request and of both sample responses; the tests change its last
// character to get a key that must mismatch.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Written as UTF-8 escapes so that the comparison with the username in the long-term sample is
// byte for byte.
const std::string kJapaneseUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

TEST(StunVectors, SampleRequest) {
  const auto bytes = test::read_fixture("stun/rfc5769_request.bin", 108);
  auto m = Message::parse(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type(), kBindingRequest);
  EXPECT_EQ(to_hex(m->transaction_id()), "b7e7a701bc34d686fa87dfae");
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling());
  EXPECT_FALSE(m->use_candidate());
  EXPECT_TRUE(m->had_fingerprint());
  // A key that differs only in its final character gives Mismatch rather than Missing, because the
  // attribute is present and only its HMAC disagrees.
  EXPECT_EQ(m->check_integrity(key_of(kShortTermPassword)), Integrity::Ok);
  EXPECT_EQ(m->check_integrity(key_of("VOkJxbRl1RmTxUk/WvJxBu")), Integrity::Mismatch);
  // The USERNAME padding (three blanks) is kept, so the bytes come back whole.
  EXPECT_EQ(m->serialize(key_of(kShortTermPassword), true), bytes);
  // PRIORITY is printed in decimal (0x6e0001ff is 1845494271) and ICE-CONTROLLED in hex, while
  // FINGERPRINT shows the result of its check rather than its value.
  EXPECT_EQ(m->debug(),
            "StunMessage { type: Binding Request, transaction: b7e7a701bc34d686fa87dfae, attributes: [SOFTWARE "
            "\"STUN test client\", PRIORITY 1845494271, ICE-CONTROLLED 0x932ff9b151263b36, USERNAME \"evtj:h6vY\", "
            "MESSAGE-INTEGRITY 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2, FINGERPRINT ok] }");
}

// One row per sample response: the fixture path, its expected length and the mapped address as
// net::to_string writes it. PrintTo makes gtest name a failing row by its file.
struct ResponseVector {
  const char* file;
  std::size_t size;
  const char* mapped;
  friend void PrintTo(const ResponseVector& row, std::ostream* os) { *os << row.file; }
};

class StunResponseVectors : public ::testing::TestWithParam<ResponseVector> {};

TEST_P(StunResponseVectors, MappedAddressIntegrityAndBytes) {
  const auto& v = GetParam();
  const auto bytes = test::read_fixture(v.file, v.size);
  auto m = Message::parse(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type(), kBindingSuccess);
  ASSERT_TRUE(m->xor_mapped_address());
  // On the wire the address is XORed with the magic cookie, and for IPv6 also with the transaction
  // id; matching the plain text shows that the accessor undoes this.
  EXPECT_EQ(net::to_string(*m->xor_mapped_address()), v.mapped);
  EXPECT_EQ(m->check_integrity(key_of(kShortTermPassword)), Integrity::Ok);
  EXPECT_TRUE(m->had_fingerprint());
  // serialize recomputes MESSAGE-INTEGRITY and FINGERPRINT, so getting the fixture back whole
  // shows that both are placed and computed as the sample has them.
  EXPECT_EQ(m->serialize(key_of(kShortTermPassword), true), bytes);
}

INSTANTIATE_TEST_SUITE_P(Rfc5769, StunResponseVectors,
                         ::testing::Values(ResponseVector{"stun/rfc5769_response_ipv4.bin", 80, "192.0.2.1:32853"},
                                           ResponseVector{"stun/rfc5769_response_ipv6.bin", 92,
                                                          "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}));

TEST(StunVectors, LongTermRequest) {
  const auto bytes = test::read_fixture("stun/rfc5769_long_term.bin", 116);
  auto m = Message::parse(bytes);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->username(), kJapaneseUser);
  // This sample has no FINGERPRINT, which is why serialize below is called with false to reproduce
  // it.
  EXPECT_FALSE(m->had_fingerprint());
  // Unlike the short-term samples, this key is the 16-byte digest and not the password's own
  // bytes.
  const auto key = long_term_key(kJapaneseUser, "example.org", "TheMatrIX");
  EXPECT_EQ(m->check_integrity(key), Integrity::Ok);
  EXPECT_EQ(m->serialize(key, false), bytes);
}

// One key kept for many messages, as an ICE agent keeps it: every MAC starts
// afresh, a mismatch in between leaves no trace, and a moved key still works.
TEST(StunVectors, KeptKeySignsAndChecksMessageAfterMessage) {
  const auto request = test::read_fixture("stun/rfc5769_request.bin", 108);
  const auto v4 = test::read_fixture("stun/rfc5769_response_ipv4.bin", 80);
  const auto v6 = test::read_fixture("stun/rfc5769_response_ipv6.bin", 92);
  // An IntegrityKey stands in for raw key bytes in both check_integrity and serialize, and is
  // reused across every message below.
  IntegrityKey kept(key_of(kShortTermPassword));
  // The second round runs after the key has been moved through a temporary, so any state left over
  // from the first round or from the move would show up there.
  for (int round = 0; round < 2; ++round) {
    for (const auto* bytes : {&request, &v4, &v6}) {
      auto m = Message::parse(*bytes);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->check_integrity(kept), Integrity::Ok);
      EXPECT_EQ(m->serialize(kept, true), *bytes);
    }
    IntegrityKey wrong(key_of("VOkJxbRl1RmTxUk/WvJxBu"));
    // A mismatch under a different key in between must leave the kept key's next round unaffected.
    EXPECT_EQ(Message::parse(request)->check_integrity(wrong), Integrity::Mismatch);
    // Move-constructs a temporary from kept and move-assigns it back, so kept has been both the
    // source and the target of a move.
    kept = IntegrityKey(std::move(kept));
  }
  IntegrityKey moved(std::move(kept));
  EXPECT_EQ(Message::parse(v4)->check_integrity(moved), Integrity::Ok);
}

// The kept key's MAC is OpenSSL's one-shot HMAC-SHA1, the empty key included.
TEST(StunMessage, KeptKeyMacIsHmacSha1) {
  // The keys cover empty, one byte, the 22-character password and 100 bytes; the last is longer
  // than SHA-1's 64-byte block, which HMAC hashes first.
  const std::vector<std::byte> data(100, std::byte{0x5a});
  for (const std::string& key : {std::string(), std::string("k"), kShortTermPassword, std::string(100, 'x')}) {
    SCOPED_TRACE(key.size());
    std::array<unsigned char, kIntegritySize> expected{};
    unsigned int size = 0;
    static constexpr unsigned char kNoKey = 0;
    HMAC(EVP_sha1(), key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
         static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         expected.data(), &size);
    IntegrityKey kept(key_of(key));
    // Each key's MAC is taken twice, so a MAC that carried state from the previous call would fail
    // the second comparison.
    for (int i = 0; i < 2; ++i) {
      const auto mac = kept.mac(data);
      EXPECT_EQ(std::memcmp(mac.data(), expected.data(), mac.size()), 0);
    }
  }
}

TEST(StunMessage, BuiltRequestRoundTrips) {
  const auto id = random_transaction_id();
  Message request(kBindingRequest, id);
  request.add_username("remote:local");
  request.add_priority(1853817087);
  request.add_ice_controlling(0x0102030405060708ull);
  request.add_use_candidate();
  const auto bytes = request.serialize(key_of("a-password-of-22-chars"), true);
  // Attributes are padded to 4-byte boundaries, so the whole message stays a multiple of 4
  // whatever the lengths of its values.
  EXPECT_EQ(bytes.size() % 4, 0u);

  auto parsed = Message::parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->transaction_id(), id);
  EXPECT_EQ(parsed->username(), "remote:local");
  EXPECT_EQ(parsed->priority(), 1853817087u);
  EXPECT_EQ(parsed->ice_controlling(), 0x0102030405060708ull);
  EXPECT_TRUE(parsed->use_candidate());
  EXPECT_EQ(parsed->check_integrity(key_of("a-password-of-22-chars")), Integrity::Ok);
  // A wrong key gives Mismatch because MESSAGE-INTEGRITY is present in this message.
  EXPECT_EQ(parsed->check_integrity(key_of("another")), Integrity::Mismatch);
  // serialize with no key adds no MESSAGE-INTEGRITY, so any key reports Missing rather than
  // Mismatch.
  EXPECT_EQ(Message::parse(request.serialize())->check_integrity(key_of("x")), Integrity::Missing);
}

TEST(StunMessage, ErrorResponseAndAddresses) {
  const auto id = random_transaction_id();
  Message response(kBindingError, id);
  response.add_error_code({487, "Role Conflict"});
  const std::array<std::uint16_t, 2> unknown = {0x0031, 0x7777};
  response.add_unknown_attributes(unknown);
  const net::Endpoint v4(boost::asio::ip::make_address("203.0.113.9"), 40000);
  const net::Endpoint v6(boost::asio::ip::make_address("2001:db8::7"), 3478);
  response.add_xor_mapped_address(v6);
  response.add_mapped_address(v4);
  // No key but a FINGERPRINT, so parse checks the fingerprint while no integrity is involved.
  auto parsed = Message::parse(response.serialize(std::nullopt, true));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type(), kBindingError);
  // ErrorCode compares both its number and its reason phrase, and both have to survive the round
  // trip.
  EXPECT_EQ(parsed->error_code(), (ErrorCode{487, "Role Conflict"}));
  EXPECT_EQ(parsed->unknown_attributes(), (std::vector<std::uint16_t>{0x0031, 0x7777}));
  EXPECT_EQ(parsed->xor_mapped_address(), v6);
  EXPECT_EQ(parsed->mapped_address(), v4);
}

// The two class bits sit at bits 4 and 8 of the wire type, between the method bits. For example,
// method 0x003 with Class::Error, which sets both class bits, gives 0x0003 | 0x0010 | 0x0100 =
// 0x0113.
TEST(StunMessage, TypeInterleavesClassBits) {
  EXPECT_EQ(kBindingRequest.wire(), 0x0001);
  EXPECT_EQ(kBindingIndication.wire(), 0x0011);
  EXPECT_EQ(kBindingSuccess.wire(), 0x0101);
  EXPECT_EQ(kBindingError.wire(), 0x0111);
  const MessageType allocate_error{0x003, Class::Error};
  EXPECT_EQ(allocate_error.wire(), 0x0113);
  // from_wire and wire must invert each other, 0x3EEF included, whose method bits fill all three
  // groups around the class bits.
  for (std::uint16_t wire : {0x0001, 0x0111, 0x3EEF, 0x0113}) EXPECT_EQ(MessageType::from_wire(wire).wire(), wire);
}

// Reads two hex digits at a time and skips single spaces. The loop ends when fewer than two
// characters remain, so a lone trailing digit is ignored, and a pair that does not start with a
// hex digit makes std::stoi throw.
std::vector<std::byte> hex(std::string_view text) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// name labels the generated test, bytes is the datagram in hex, and error is text that the parse
// error message must contain.
struct Malformed {
  const char* name;
  const char* bytes;
  const char* error;
  friend void PrintTo(const Malformed& row, std::ostream* os) { *os << row.name; }
};

class StunMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(StunMalformed, IsRejectedWithItsReason) {
  const auto bytes = hex(GetParam().bytes);
  auto m = Message::parse(bytes);
  ASSERT_FALSE(m);
  // Matching a substring ties each row to its reason while leaving the rest of the message free to
  // change.
  EXPECT_NE(m.error().message().find(GetParam().error), std::string::npos) << m.error().message();
}

constexpr const char* kHeader = "00 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b";

// Each row breaks one rule of the header or of the attribute walk. LengthTooLong declares 8 body
// bytes but carries 4; in AttributeOverrun the attribute's length of 5 runs past the 4 bytes that
// follow its header. The last argument names each case after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, StunMalformed,
    ::testing::Values(
        Malformed{"Empty", "", "shorter than a header"},
        Malformed{"Nineteen", "00 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a", "shorter than a header"},
        Malformed{"TopBits", "c0 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b", "top bits"},
        Malformed{"OddLength", "00 01 00 03 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 00 00 00",
                  "not a multiple of 4"},
        Malformed{"LengthTooLong", "00 01 00 08 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 00 06 00 00",
                  "does not match"},
        Malformed{"OldCookie", "00 01 00 00 21 12 a4 43 00 01 02 03 04 05 06 07 08 09 0a 0b", "magic cookie"},
        Malformed{"AttributeOverrun",
                  "00 01 00 08 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 00 06 00 05 61 62 63 64", "overruns"},
        Malformed{"ShortIntegrity",
                  "00 01 00 08 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 00 08 00 04 00 00 00 00",
                  "MESSAGE-INTEGRITY of 4"},
        Malformed{"FingerprintNotLast",
                  "00 01 00 10 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 80 28 00 04 00 00 00 00 "
                  "00 25 00 00 00 25 00 00",
                  "not the last"},
        Malformed{"FingerprintWrong",
                  "00 01 00 08 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b 80 28 00 04 de ad be ef",
                  "FINGERPRINT mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  const auto id = random_transaction_id();
  Message m(kBindingRequest, id);
  m.add_username("a:b");
  // Without a FINGERPRINT, MESSAGE-INTEGRITY is the last attribute, so the bytes appended next
  // come after it.
  auto bytes = m.serialize(key_of("password"), false);
  // Append a USE-CANDIDATE after MESSAGE-INTEGRITY and fix the length.
  for (auto b : {0x00, 0x25, 0x00, 0x00}) bytes.push_back(std::byte(b));
  // Only the low byte of the length is rewritten, which is enough while the body stays under 256
  // bytes, as it does with this short username.
  bytes[3] = std::byte(static_cast<unsigned>(bytes.size() - kHeaderSize));
  auto parsed = Message::parse(bytes);
  ASSERT_TRUE(parsed);
  // The USE-CANDIDATE after MESSAGE-INTEGRITY is not read, and integrity still passes although the
  // header's length changed, so the check does not use the length as received.
  EXPECT_FALSE(parsed->use_candidate());
  EXPECT_EQ(parsed->check_integrity(key_of("password")), Integrity::Ok);
}

// add writes raw values of the wrong sizes, and parse accepts them as opaque attributes. The typed
// accessors then return nothing instead of failing the whole message, and debug reports the odd
// size.
TEST(StunMessage, MalformedTypedAttributesReadAsAbsent) {
  Message m(kBindingSuccess, random_transaction_id());
  m.add(attr::kXorMappedAddress, hex("00 01 00"));
  m.add(attr::kPriority, hex("01 02"));
  m.add(attr::kErrorCode, hex("00 00 09 63"));
  m.add(attr::kIceControlling, hex("01"));
  auto parsed = Message::parse(m.serialize());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->xor_mapped_address());
  EXPECT_FALSE(parsed->priority());
  EXPECT_FALSE(parsed->error_code());
  EXPECT_FALSE(parsed->ice_controlling());
  EXPECT_NE(parsed->debug().find("XOR-MAPPED-ADDRESS <address attribute of 3 bytes>"), std::string::npos);
}

TEST(StunMessage, HeaderPeek) {
  const auto bytes = test::read_fixture("stun/rfc5769_request.bin", 108);
  EXPECT_TRUE(has_stun_header(bytes));
  EXPECT_EQ(to_hex(*peek_transaction_id(bytes)), "b7e7a701bc34d686fa87dfae");
  // The first 100 of the 108 bytes are rejected, so has_stun_header compares the declared length
  // with the datagram's size and does not look only at the first 20 bytes.
  EXPECT_FALSE(has_stun_header(std::span(bytes).first(100)));
  // A DTLS record header of 20 bytes fails because it has no magic cookie.
  EXPECT_FALSE(has_stun_header(hex("16 fe fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
  // Two random 96-bit ids are equal only with negligible chance.
  EXPECT_NE(random_transaction_id(), random_transaction_id());
}

// The socket's quick test sees raw datagrams: only the type bytes and the
// length count, the rest is for the full parse.
TEST(StunMessage, BindingSuccessByItsFirstBytes) {
  const auto success = Message(kBindingSuccess, random_transaction_id()).serialize();
  const struct {
    const char* name;
    std::vector<std::byte> datagram;
    bool success;
  } cases[] = {
      {"a built Binding success", success, true},
      {"a bare header", std::vector<std::byte>(success.begin(), success.begin() + 20), true},
      {"one byte short of a header", std::vector<std::byte>(success.begin(), success.begin() + 19), false},
      {"a Binding request", Message(kBindingRequest, random_transaction_id()).serialize(), false},
      {"a Binding error", Message(kBindingError, random_transaction_id()).serialize(), false},
      {"a Binding indication", Message(kBindingIndication, random_transaction_id()).serialize(), false},
      {"a DTLS record", hex("16 fe fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), false},
      {"empty", {}, false},
  };
  // A bare 20-byte header passes, so attributes are not required, while the indication, request
  // and error cases are told apart by their type bytes alone.
  for (const auto& c : cases) EXPECT_EQ(is_binding_success(c.datagram), c.success) << c.name;
}

}  // namespace
}  // namespace velto::webrtc::stun
