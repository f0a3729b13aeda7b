/*
 * Wraps one OpenSSL HMAC-SHA1 context that is keyed when it is created. create fetches HMAC, binds
 * SHA1 and the key, and frees the fetched algorithm. compute restarts that same context for each
 * message, so one object serves any number of MACs, but only one at a time.
 */
#include "webrtc/crypto/hmac_sha1.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "webrtc/dtls/detail/openssl.hpp"

namespace velto::webrtc::crypto {

namespace detail {
void MacContextFree::operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
}  // namespace detail

namespace {
const unsigned char* bytes(std::span<const std::byte> span) {
  return reinterpret_cast<const unsigned char*>(span.data());
}
}  // namespace

HmacSha1::HmacSha1(std::unique_ptr<EVP_MAC_CTX, detail::MacContextFree> context) : context_(std::move(context)) {}

std::expected<HmacSha1, std::string> HmacSha1::create(std::span<const std::byte> key) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return std::unexpected(dtls::detail::take_openssl_errors("HMAC unavailable"));
  std::unique_ptr<EVP_MAC_CTX, detail::MacContextFree> context(EVP_MAC_CTX_new(hmac));
  EVP_MAC_free(hmac);  // the context keeps its own reference
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a char pointer; the size 0
  // lets OpenSSL measure the string itself.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  static constexpr unsigned char kNoKey = 0;  // OpenSSL wants a pointer even for an empty key
  const auto* key_bytes = key.empty() ? &kNoKey : bytes(key);
  // A failed EVP_MAC_CTX_new is caught here as well, so both failures report the same way.
  if (context == nullptr || EVP_MAC_init(context.get(), key_bytes, key.size(), params) != 1) {
    return std::unexpected(dtls::detail::take_openssl_errors("HMAC-SHA1 context failed"));
  }
  return HmacSha1(std::move(context));
}

bool HmacSha1::compute(std::span<const std::byte> data, std::span<const std::byte> tail,
                       std::span<std::byte, kSize> out) {
  auto* context = context_.get();
  // A null key restarts the MAC from the kept key.
  if (EVP_MAC_init(context, nullptr, 0, nullptr) != 1) return false;
  // Data and tail are hashed as one message. Empty parts are skipped, so an empty tail adds
  // nothing.
  for (const auto part : {data, tail}) {
    if (!part.empty() && EVP_MAC_update(context, bytes(part), part.size()) != 1) return false;
  }
  std::size_t written = 0;
  // Succeeds only when OpenSSL wrote exactly 20 bytes.
  return EVP_MAC_final(context, reinterpret_cast<unsigned char*>(out.data()), &written, out.size()) == 1 &&
         written == out.size();
}

}  // namespace velto::webrtc::crypto
