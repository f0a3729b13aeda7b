#include "app/update/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace velto::app::update {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

std::expected<void, std::string> check_ed25519_point(std::span<const std::uint8_t, 32> key) {
  // RFC 8032 5.1.3: y is the low 255 bits, little-endian; the top bit is the
  // sign of x. The point exists when y < p and x^2 = (y^2 - 1) / (d y^2 + 1)
  // has a root, that root being non-zero when the sign bit is set.
  std::array<std::uint8_t, 32> big_endian{};
  for (std::size_t i = 0; i < 32; ++i) big_endian[i] = key[31 - i];
  const bool sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  auto p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn(), t = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !one || !t) return std::unexpected("out of memory");
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());

  BN_bin2bn(big_endian.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return std::unexpected(std::string("invalid public key: y is not below p"));
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // v is never 0: d is not a square mod p.
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return std::unexpected(std::string("invalid public key"));
  BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(w.get())) {
    if (sign) return std::unexpected(std::string("invalid public key: x is 0 with its sign bit set"));
    return {};
  }
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  if (!BN_is_one(t.get())) return std::unexpected(std::string("invalid public key: not a point of the curve"));
  return {};
}

bool verify_ed25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Without a digest context nothing here can be trusted; stop at once.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace velto::app::update
