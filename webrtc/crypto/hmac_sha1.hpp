#pragma once
// HMAC-SHA1 keyed once: STUN's MESSAGE-INTEGRITY and SRTP's authentication
// tag each keep one per key, so that a packet costs the hash alone and not
// OpenSSL's lookup of the algorithm and its key schedule. One thread at a time.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <openssl/types.h>

namespace velto::webrtc::crypto {

namespace detail {
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const;
};
}  // namespace detail

class HmacSha1 {
 public:
  static constexpr std::size_t kSize = 20;

  static std::expected<HmacSha1, std::string> create(std::span<const std::byte> key);

  // The MAC of `data` followed by `tail`. False only when OpenSSL fails.
  bool compute(std::span<const std::byte> data, std::span<const std::byte> tail, std::span<std::byte, kSize> out);

 private:
  explicit HmacSha1(std::unique_ptr<EVP_MAC_CTX, detail::MacContextFree> context);
  std::unique_ptr<EVP_MAC_CTX, detail::MacContextFree> context_;
};

}  // namespace velto::webrtc::crypto
