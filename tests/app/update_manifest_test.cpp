/*
 * Checks how update manifests become canonical bytes, how their Ed25519 signature is checked
 * against one or more configured public keys, and the exact text of each refusal. A manifest is
 * parsed as JSON, and its top-level signature member is left out of the canonical form. That form
 * is verified with the listed keys in turn. Only after that are the record fields decoded, so
 * record errors show only in documents whose signature holds. The key text comes from
 * VELTO_UPDATE_PUBKEY or a built-in key, and key bytes must encode a point on the curve.
 */
#include "app/update/manifest.hpp"
#include "app/update/staging.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/update/crypto.hpp"
#include "base/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/update_fixture.hpp"

namespace velto::app::update {
namespace {

// Parses the text and returns its canonical bytes; the EXPECT puts the offending text in the test
// log when parsing fails.
std::string canonical(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return canonical_manifest_bytes(*value);
}

TEST(CanonicalManifest, OrdersEscapesAndKeepsNestedSignatures) {
  struct Row {
    const char* name;
    std::string_view document;
    std::string_view canonical;
  };
  const Row rows[] = {
      {"keys by byte, top signature left out", R"({"b":1,"a":2,"B":3,"signature":"x"})", R"({"B":3,"a":2,"b":1})"},
      {"prefix before longer key", R"({"abc":1,"ab":2})", R"({"ab":2,"abc":1})"},
      {"nested signature is signed", R"({"n":{"signature":"s","a":[{"z":1,"y":2}]}})",
       R"({"n":{"a":[{"y":2,"z":1}],"signature":"s"}})"},
      {"escapes decoded and re-escaped", R"({"s":"\u0041\/\"\\\b\t\n\f\r\u0001\u007f é"})",
       "{\"s\":\"A/\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f \xc3\xa9\"}"},
      {"white space dropped", "{ \"a\" : [ 1 , true , null , -5 ] }", R"({"a":[1,true,null,-5]})"},
      {"repeated key keeps its last value", R"({"a":1,"a":2})", R"({"a":2})"},
      {"non-integers in shortest form", R"({"f":1.5,"g":1e2,"h":18446744073709551616})",
       R"({"f":1.5,"g":100.0,"h":18446744073709552000.0})"},
      {"keys above ASCII sort after", R"({"é":1,"z":2})", "{\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& row : rows) EXPECT_EQ(canonical(row.document), row.canonical) << row.name;
}

// A manifest signed by a key of the test's own.
class SignedManifest : public ::testing::Test {
 protected:
  // A fresh key for each test; its public_hex is the key text handed to parse_verified_manifest.
  test::Ed25519Key key;
  const std::string body_unsigned =
      R"({"version":"0.7.0","windows_zip":{"url":"https://x/v.zip","sha256":"AB12"},"pubkey_hint":null,"extra":[1]})";

  // Replaces the document's final closing brace with a signature member, so the document must end
  // in } with nothing after it. signature_text is raw JSON, so rows can pass a number as well as a
  // quoted string.
  std::string signed_body(std::string_view document, std::string_view signature_text) {
    std::string out(document);
    out.pop_back();
    return out + R"(,"signature":)" + std::string(signature_text) + "}";
  }
  // Signs the canonical bytes of body_unsigned, which is what the verifier recomputes, not the
  // text as written.
  std::string good() { return signed_body(body_unsigned, "\"" + key.sign_hex(canonical(body_unsigned)) + "\""); }
};

TEST_F(SignedManifest, AcceptsTheSignedDocumentAndReadsIt) {
  auto m = parse_verified_manifest(good(), key.public_hex());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.7.0");
  // The extra member is ignored, and both the null pubkey_hint and the absent macos read as empty.
  EXPECT_EQ(m->windows_zip, (Asset{"https://x/v.zip", "AB12"}));
  EXPECT_FALSE(m->macos);
  EXPECT_FALSE(m->pubkey_hint);
}

TEST_F(SignedManifest, SignatureSurvivesFormattingButNotChanges) {
  const auto sig = key.sign_hex(canonical(body_unsigned));
  std::string upper = sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string reordered =
      R"({ "extra" : [ 1 ], "pubkey_hint":null, "windows_zip":{"sha256":"AB12","url":"https:\/\/x\/v.zip"},"version":"\u0030.7.0"})";
  // White space around the hex inside the signature string is trimmed before decoding.
  EXPECT_TRUE(parse_verified_manifest(signed_body(reordered, "\" \\n" + sig + "\\t\""), key.public_hex()));
  // Upper-case hex decodes to the same signature bytes.
  EXPECT_TRUE(parse_verified_manifest(signed_body(body_unsigned, "\"" + upper + "\""), key.public_hex()));

  test::LogCapture logs;
  const std::string changed =
      R"({"version":"0.7.1","windows_zip":{"url":"https://x/v.zip","sha256":"AB12"},"pubkey_hint":null,"extra":[1]})";
  const std::string added =
      R"({"version":"0.7.0","windows_zip":{"url":"https://x/v.zip","sha256":"AB12"},"pubkey_hint":null,"extra":[1],"more":0})";
  // A changed value and an added member both alter the canonical bytes, so the unchanged signature
  // no longer matches.
  for (const auto& doc : {changed, added}) {
    auto m = parse_verified_manifest(signed_body(doc, "\"" + sig + "\""), key.public_hex());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "manifest signature mismatch");
  }
  // Besides being returned, the refusal is logged as an error under the update target, giving the
  // reason.
  EXPECT_EQ(logs.messages(base::log::Level::Error, kTarget).front(),
            "update manifest signature invalid: manifest signature mismatch; refusing");
}

TEST_F(SignedManifest, RefusalTexts) {
  const auto sig = key.sign_hex(canonical(body_unsigned));
  const std::string wrong_key = test::Ed25519Key().public_hex();
  // A 64-hex-character key that the point check refuses; used below to show it fails the call
  // instead of being skipped like a merely wrong key.
  const std::string not_a_point = "02" + std::string(62, '0');
  struct Row {
    std::string body;
    std::string keys;
    std::string error;
  };
  // Non-objects, a missing signature, a non-string one and a blank one all count as missing.
  // Dropping one hex digit leaves an odd length, which fails decoding; dropping two decodes to too
  // few bytes; zz is not hex. Key text with no usable key names the environment variable. A JSON
  // syntax error passes through with its position.
  const std::vector<Row> rows = {
      {"[1]", key.public_hex(), "manifest missing signature"},
      {"\"text\"", key.public_hex(), "manifest missing signature"},
      {"3", key.public_hex(), "manifest missing signature"},
      {R"({"version":"1"})", key.public_hex(), "manifest missing signature"},
      {R"({"version":"1","signature":5})", key.public_hex(), "manifest missing signature"},
      {R"({"version":"1","signature":"   "})", key.public_hex(), "manifest missing signature"},
      {signed_body(body_unsigned, "\"" + sig.substr(1) + "\""), key.public_hex(), "bad manifest signature encoding"},
      {signed_body(body_unsigned, "\"" + sig.substr(2) + "\""), key.public_hex(), "bad manifest signature length"},
      {signed_body(body_unsigned, "\"zz" + sig.substr(2) + "\""), key.public_hex(), "bad manifest signature encoding"},
      {good(), "nothing here, 1234", "no update pubkey configured (VELTO_UPDATE_PUBKEY)"},
      {good(), wrong_key, "manifest signature mismatch"},
      {good(), not_a_point + " " + key.public_hex(), "invalid public key: not a point of the curve"},
      {R"({"a":)", key.public_hex(), "EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& row : rows) {
    auto m = parse_verified_manifest(row.body, row.keys);
    ASSERT_FALSE(m) << row.body;
    EXPECT_EQ(m.error(), row.error) << row.body;
  }
}

TEST_F(SignedManifest, KeysAreTriedInOrderAcrossSeparators) {
  const std::string wrong = test::Ed25519Key().public_hex();
  for (const auto& keys : {wrong + "," + key.public_hex(), wrong + "\n" + key.public_hex(),
                           "xyz\u3000" + wrong + "\u00a0 " + key.public_hex()}) {
    EXPECT_TRUE(parse_verified_manifest(good(), keys)) << keys;
  }
  // Of three entries only one is taken: the two-character run and the 66-character run are not
  // read as keys and are dropped without failing the list.
  EXPECT_EQ(update_public_keys("ab, " + wrong + "\t" + std::string(66, 'a')).size(), 1u);
}

TEST_F(SignedManifest, RecordErrorsAfterTheSignatureHolds) {
  // Signs each document properly, so every error in the table comes from reading the record, not
  // from the signature.
  const auto sign = [&](std::string doc) { return signed_body(doc, "\"" + key.sign_hex(canonical(doc)) + "\""); };
  struct Row {
    std::string doc;
    std::string error;  // empty: accepted
  };
  // An asset may be null, an object, or a two-element array of url and sha256. Other array
  // lengths, a value of the wrong type and an object missing sha256 are refused with messages
  // naming the problem.
  const std::vector<Row> rows = {
      {R"({"windows_zip":null})", "missing field `version`"},
      {R"({"version":"1","windows_zip":null})", ""},
      {R"({"version":"1","windows_zip":["u","s"]})", ""},
      {R"({"version":"1","windows_zip":["u"]})", "invalid length 1, expected struct Asset with 2 elements"},
      {R"({"version":"1","windows_zip":["u","s","t"]})", "invalid length 3, expected fewer elements in array"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"1","macos":{"url":"u"}})", "missing field `sha256`"},
      {R"({"version":"1","macos_app":"x"})", "invalid type: string \"x\", expected struct Asset"},
  };
  for (const auto& row : rows) {
    auto m = parse_verified_manifest(sign(row.doc), key.public_hex());
    if (row.error.empty()) {
      EXPECT_TRUE(m) << row.doc << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << row.doc;
      EXPECT_EQ(m.error(), row.error) << row.doc;
    }
  }
}

TEST(UpdateKeyText, BlankVariableFallsBackButAnUnusableOneDoesNot) {
  ::setenv("VELTO_UPDATE_PUBKEY", "   ", 1);
  EXPECT_EQ(update_key_text(), builtin_update_pubkey());
  ::setenv("VELTO_UPDATE_PUBKEY", "not a key", 1);
  EXPECT_EQ(update_key_text(), "not a key");
  EXPECT_TRUE(update_public_keys(update_key_text()).empty());
  ::unsetenv("VELTO_UPDATE_PUBKEY");
  EXPECT_EQ(update_public_keys(update_key_text()).size(), 1u);
}

TEST(Ed25519Point, RefusesEncodingsOffTheCurve) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 3;  // y = 3 lies on the curve
  EXPECT_TRUE(check_ed25519_point(key));
  // With y = 2 the check finds no valid point and refuses it.
  key[0] = 2;
  EXPECT_FALSE(check_ed25519_point(key));
  // y = p is not below p.
  key.fill(0xff);
  key[0] = 0xed;
  key[31] = 0x7f;
  EXPECT_FALSE(check_ed25519_point(key));
  // y = 1 gives x = 0, which cannot carry a sign bit.
  key.fill(0);
  key[0] = 1;
  EXPECT_TRUE(check_ed25519_point(key));
  // Setting the top bit of the last byte, the sign bit of x, is the only change from the encoding
  // accepted just above.
  key[31] = 0x80;
  EXPECT_FALSE(check_ed25519_point(key));
}

}  // namespace
}  // namespace velto::app::update
