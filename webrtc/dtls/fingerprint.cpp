/*
 * Parses and writes the SDP fingerprint value, supporting only SHA-256. parse accepts "sha-256" in
 * any letter case, then blanks, then exactly 32 hex pairs separated by colons. of_der hashes
 * certificate DER bytes with OpenSSL. to_sdp writes the same format back in uppercase. Parse
 * failures are BadAttribute errors; a hashing failure is a Setup error carrying OpenSSL's queued
 * error text.
 */
#include "webrtc/dtls/fingerprint.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "webrtc/dtls/detail/openssl.hpp"

namespace velto::webrtc::dtls {

namespace {

constexpr std::string_view kHashName = "sha-256";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs; a trailing CR or LF stays and makes the digest length check fail.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns -1 for any character that is not a hex digit, which parse treats as a malformed digest.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

DtlsError bad(std::string cause) { return DtlsError(DtlsError::Kind::BadAttribute, "dtls: fingerprint: " + cause); }

}  // namespace

std::expected<Fingerprint, DtlsError> Fingerprint::parse(std::string_view value) {
  value = trim(value);
  // The hash name ends at the first blank; a value with no blank has no digest to read.
  const auto blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) return std::unexpected(bad("no hash function before the digest"));
  const auto name = value.substr(0, blank);
  if (!equal_ascii_nocase(name, kHashName)) {
    // The name came from the peer: shown quoted and cut short.
    return std::unexpected(bad(fmt::format("unsupported hash function {}", base::debug_quoted(name.substr(0, 32)))));
  }
  // substr(blank) still starts with the blank; trim drops it along with any further blanks.
  const auto hex = trim(value.substr(blank));
  // 32 pairs and 31 colons.
  if (hex.size() != kSize * 3 - 1) {
    return std::unexpected(bad(fmt::format("digest is not {} colon-separated hex bytes", kSize)));
  }
  Digest digest{};
  for (std::size_t i = 0; i < kSize; ++i) {
    const auto high = hex_value(hex[i * 3]);
    const auto low = hex_value(hex[i * 3 + 1]);
    // The last pair is not followed by a colon, so its separator is not checked (hex[95] would lie
    // past the end).
    if (high < 0 || low < 0 || (i + 1 < kSize && hex[i * 3 + 2] != ':')) {
      return std::unexpected(bad(fmt::format("digest is not {} colon-separated hex bytes", kSize)));
    }
    // For example, "3F" gives 3 * 16 + 15 = 63.
    digest[i] = static_cast<std::byte>(high * 16 + low);
  }
  return Fingerprint(digest);
}

std::expected<Fingerprint, DtlsError> Fingerprint::of_der(std::span<const std::byte> der) {
  Digest digest{};
  unsigned int length = 0;
  // The length check also rejects a digest that did not fill all kSize bytes.
  if (EVP_Digest(der.data(), der.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != kSize) {
    return std::unexpected(
        DtlsError(DtlsError::Kind::Setup, "dtls: fingerprint: sha-256 failed: " + detail::take_openssl_errors()));
  }
  return Fingerprint(digest);
}

std::string Fingerprint::to_sdp() const {
  // Uppercase output still parses back to the same digest, because hex_value accepts both cases.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(kHashName);
  text += ' ';
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i) text += ':';
    const auto byte = std::to_integer<unsigned>(digest_[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace velto::webrtc::dtls
