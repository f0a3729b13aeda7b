#pragma once
// The ciphers of SRTP on OpenSSL (its MAC is crypto::HmacSha1), each keyed once for the life of
// a session key: a packet only sets its IV (and restarts the MAC), so no key
// schedule and no context is made per packet.
//
// Lengths are the caller's to check: every call takes its bytes as spans of
// the exact size it works on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <openssl/types.h>

#include "webrtc/crypto/hmac_sha1.hpp"

namespace velto::webrtc::srtp {

namespace detail {
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const;
};
}  // namespace detail

inline constexpr std::size_t kAesKeySize = 16;

// AES-128 in counter mode (SRTP's AES-CM): the keystream that starts at a
// 16-byte counter block, XORed over the data. Sealing and opening are the same.
class AesCtr {
 public:
  static constexpr std::size_t kIvSize = 16;

  static std::expected<AesCtr, std::string> create(std::span<const std::byte, kAesKeySize> key);

  // out may be in.data() itself. False only when OpenSSL fails.
  bool apply(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> in, std::byte* out);

 private:
  explicit AesCtr(std::unique_ptr<EVP_CIPHER_CTX, detail::CipherContextFree> context);
  std::unique_ptr<EVP_CIPHER_CTX, detail::CipherContextFree> context_;
};

// AES-128-GCM with a 12-byte IV and a 16-byte tag, made for one direction:
// a sealing context never opens and the other way round.
class AesGcm {
 public:
  static constexpr std::size_t kIvSize = 12;
  static constexpr std::size_t kTagSize = 16;
  enum class Use : std::uint8_t { Seal, Open };
  enum class Opened : std::uint8_t { Ok, Forged, Failed };

  static std::expected<AesGcm, std::string> create(std::span<const std::byte, kAesKeySize> key, Use use);

  // The additional data is `aad` followed by `aad_tail` (either may be empty).
  // out may be in.data() itself. False only when OpenSSL fails.
  bool seal(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> aad, std::span<const std::byte> aad_tail,
            std::span<const std::byte> in, std::byte* out, std::span<std::byte, kTagSize> tag);
  // Forged when the tag does not match; out then holds bytes that must not be used.
  Opened open(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> aad,
              std::span<const std::byte> aad_tail, std::span<const std::byte> in, std::byte* out,
              std::span<const std::byte, kTagSize> tag);

 private:
  explicit AesGcm(std::unique_ptr<EVP_CIPHER_CTX, detail::CipherContextFree> context);
  bool start(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> aad,
             std::span<const std::byte> aad_tail, bool seal);
  std::unique_ptr<EVP_CIPHER_CTX, detail::CipherContextFree> context_;
};

using crypto::HmacSha1;

// Session key derivation with the AES-CM PRF and a key derivation rate of
// zero: the first out.size() bytes of the keystream for `label` under the
// master key. A master salt shorter than 14 bytes (GCM's 12) is padded with
// zeros behind.
bool derive_session_key(std::span<const std::byte, kAesKeySize> master_key, std::span<const std::byte> master_salt,
                        std::uint8_t label, std::span<std::byte> out);

}  // namespace velto::webrtc::srtp
