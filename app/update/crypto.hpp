#pragma once
// SHA-256, and Ed25519 signature checks (RFC 8032) on OpenSSL, with the check OpenSSL
// leaves out when it loads a raw key: that the key encodes a point of the
// curve.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velto::app::update {

// The key decodes as a point of edwards25519; else why not.
std::expected<void, std::string> check_ed25519_point(std::span<const std::uint8_t, 32> key);

// True when `signature` (R then S) signs `message` under `key`.
bool verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 over pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lowercase hex digits; the object is spent.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace velto::app::update
