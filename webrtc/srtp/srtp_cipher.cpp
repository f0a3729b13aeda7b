#include "webrtc/srtp/srtp_cipher.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "webrtc/dtls/detail/openssl.hpp"

namespace velto::webrtc::srtp {

namespace detail {
void CipherContextFree::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
}  // namespace detail

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, detail::CipherContextFree>;

const unsigned char* bytes(std::span<const std::byte> span) {
  return reinterpret_cast<const unsigned char*>(span.data());
}
unsigned char* bytes(std::byte* data) { return reinterpret_cast<unsigned char*>(data); }

bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// A context with `name` keyed by `key` for sealing (or opening). The IV is
// set per packet; a zero one stands in until then.
std::expected<CipherContext, std::string> keyed_cipher(const char* name, std::span<const std::byte, kAesKeySize> key,
                                                       bool seal) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) return std::unexpected(dtls::detail::take_openssl_errors(std::string(name) + " unavailable"));
  CipherContext context(EVP_CIPHER_CTX_new());
  static constexpr unsigned char kNoIv[AesCtr::kIvSize] = {};
  const bool keyed =
      context != nullptr && (seal ? EVP_EncryptInit_ex2(context.get(), cipher, bytes(key), kNoIv, nullptr)
                                  : EVP_DecryptInit_ex2(context.get(), cipher, bytes(key), kNoIv, nullptr)) == 1;
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  if (!keyed) return std::unexpected(dtls::detail::take_openssl_errors(std::string(name) + " context failed"));
  return context;
}

}  // namespace

AesCtr::AesCtr(CipherContext context) : context_(std::move(context)) {}

std::expected<AesCtr, std::string> AesCtr::create(std::span<const std::byte, kAesKeySize> key) {
  auto context = keyed_cipher("AES-128-CTR", key, true);
  if (!context) return std::unexpected(context.error());
  return AesCtr(std::move(*context));
}

bool AesCtr::apply(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> in, std::byte* out) {
  if (in.empty()) return true;
  if (!fits_int(in.size())) return false;
  // A null cipher and key keep the key schedule; only the counter block changes.
  int written = 0;
  return EVP_EncryptInit_ex2(context_.get(), nullptr, nullptr, bytes(iv), nullptr) == 1 &&
         EVP_EncryptUpdate(context_.get(), bytes(out), &written, bytes(in), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(written) == in.size();
}

AesGcm::AesGcm(CipherContext context) : context_(std::move(context)) {}

std::expected<AesGcm, std::string> AesGcm::create(std::span<const std::byte, kAesKeySize> key, Use use) {
  auto context = keyed_cipher("AES-128-GCM", key, use == Use::Seal);
  if (!context) return std::unexpected(context.error());
  return AesGcm(std::move(*context));
}

bool AesGcm::start(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> aad,
                   std::span<const std::byte> aad_tail, bool seal) {
  auto* context = context_.get();
  const auto restarted = seal ? EVP_EncryptInit_ex2(context, nullptr, nullptr, bytes(iv), nullptr)
                              : EVP_DecryptInit_ex2(context, nullptr, nullptr, bytes(iv), nullptr);
  if (restarted != 1) return false;
  for (const auto part : {aad, aad_tail}) {
    if (part.empty()) continue;
    if (!fits_int(part.size())) return false;
    int written = 0;
    if (EVP_CipherUpdate(context, nullptr, &written, bytes(part), static_cast<int>(part.size())) != 1) return false;
  }
  return true;
}

bool AesGcm::seal(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> aad,
                  std::span<const std::byte> aad_tail, std::span<const std::byte> in, std::byte* out,
                  std::span<std::byte, kTagSize> tag) {
  if (!fits_int(in.size()) || !start(iv, aad, aad_tail, true)) return false;
  auto* context = context_.get();
  int written = 0;
  if (!in.empty() && (EVP_CipherUpdate(context, bytes(out), &written, bytes(in), static_cast<int>(in.size())) != 1 ||
                      static_cast<std::size_t>(written) != in.size())) {
    return false;
  }
  unsigned char rest[AesGcm::kTagSize];  // GCM writes nothing at the end; the call needs somewhere to point
  return EVP_CipherFinal_ex(context, rest, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

AesGcm::Opened AesGcm::open(std::span<const std::byte, kIvSize> iv, std::span<const std::byte> aad,
                            std::span<const std::byte> aad_tail, std::span<const std::byte> in, std::byte* out,
                            std::span<const std::byte, kTagSize> tag) {
  if (!fits_int(in.size()) || !start(iv, aad, aad_tail, false)) return Opened::Failed;
  auto* context = context_.get();
  // OpenSSL reads the expected tag through a non-const pointer but does not write it.
  auto* expected_tag = const_cast<std::byte*>(tag.data());
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), expected_tag) != 1) {
    return Opened::Failed;
  }
  int written = 0;
  if (!in.empty() && (EVP_CipherUpdate(context, bytes(out), &written, bytes(in), static_cast<int>(in.size())) != 1 ||
                      static_cast<std::size_t>(written) != in.size())) {
    return Opened::Failed;
  }
  // The final step compares the tags in constant time.
  unsigned char rest[AesGcm::kTagSize];
  if (EVP_CipherFinal_ex(context, rest, &written) == 1) return Opened::Ok;
  // A forged packet is the peer's doing, not ours: leave no error behind for
  // the next OpenSSL user on this thread to report as its own.
  ERR_clear_error();
  return Opened::Forged;
}

bool derive_session_key(std::span<const std::byte, kAesKeySize> master_key, std::span<const std::byte> master_salt,
                        std::uint8_t label, std::span<std::byte> out) {
  // x = (label || r) XOR master salt, with r = 0 at rate zero; the counter
  // block is x times 2^16 and the output the keystream from it.
  constexpr std::size_t kSaltSize = 14;
  if (master_salt.size() > kSaltSize) return false;
  auto prf = AesCtr::create(master_key);
  if (!prf) return false;
  std::array<std::byte, AesCtr::kIvSize> iv{};
  std::copy(master_salt.begin(), master_salt.end(), iv.begin());
  iv[7] ^= std::byte{label};
  std::fill(out.begin(), out.end(), std::byte{0});
  const bool made = prf->apply(iv, out, out.data());
  OPENSSL_cleanse(iv.data(), iv.size());
  if (!made) OPENSSL_cleanse(out.data(), out.size());
  return made;
}

}  // namespace velto::webrtc::srtp
