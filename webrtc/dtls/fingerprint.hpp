#pragma once
// A certificate fingerprint as SDP carries it in a=fingerprint: the hash
// function and the digest in upper-case hex pairs joined by colons
// ("sha-256 AB:CD:..."). Only SHA-256 is used: it is what browsers send.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "webrtc/dtls/dtls_error.hpp"

namespace velto::webrtc::dtls {

class Fingerprint {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::byte, kSize>;

  // Reads the value of an a=fingerprint attribute. The hash function name and
  // the hex digits are read case-insensitively; blanks around the value are
  // ignored. BadAttribute for another hash function or a malformed digest.
  static std::expected<Fingerprint, DtlsError> parse(std::string_view value);
  // The SHA-256 fingerprint of a DER-encoded certificate (Setup when OpenSSL fails).
  static std::expected<Fingerprint, DtlsError> of_der(std::span<const std::byte> der);

  explicit Fingerprint(const Digest& digest) : digest_(digest) {}

  const Digest& digest() const { return digest_; }
  // "sha-256 AB:CD:..." (95 hex and colon characters after the name)
  std::string to_sdp() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

 private:
  Digest digest_;
};

}  // namespace velto::webrtc::dtls
