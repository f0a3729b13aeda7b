/*
 * Generates a session's self-signed DTLS certificate: a fresh P-256 key and a version 3 X509 with
 * a random serial. It is valid from a day back to thirty days ahead, uses the same subject and
 * issuer name, and is signed with SHA-256. The fingerprint of its DER encoding is then computed.
 * Every OpenSSL failure becomes a Setup error carrying the text drained from OpenSSL's error
 * queue.
 */
#include "webrtc/dtls/certificate.hpp"

#include <cstdint>
#include <vector>

#include <openssl/ec.h>

#include "base/random.hpp"
#include "webrtc/dtls/detail/certificate_native.hpp"

namespace velto::webrtc::dtls {

namespace {

// Browsers make theirs valid for about a month; a session is far shorter.
constexpr long kValidBefore = 24L * 3600;  // a day back, for peers with a slow clock
// Thirty days: 30 × 24 × 3600 = 2,592,000 seconds.
constexpr long kValidAfter = 30L * 24 * 3600;

// generate clears the queue before it starts, so this text holds only the errors of the failing
// step.
DtlsError setup_error(std::string_view step) {
  return DtlsError(DtlsError::Kind::Setup,
                   std::string("dtls: certificate: ") + std::string(step) + ": " + detail::take_openssl_errors());
}

}  // namespace

namespace detail {

std::expected<Fingerprint, DtlsError> fingerprint_of(X509* certificate) {
  // With a null output, i2d_X509 only returns the encoded length, which sizes the buffer for the
  // second call.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) {
    return std::unexpected(
        DtlsError(DtlsError::Kind::Setup, "dtls: fingerprint: certificate encoding failed: " + take_openssl_errors()));
  }
  std::vector<std::byte> der(static_cast<std::size_t>(length));
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // The second call writes the DER and advances `out`; a length other than the first one counts as
  // failure.
  if (i2d_X509(certificate, &out) != length) {
    return std::unexpected(
        DtlsError(DtlsError::Kind::Setup, "dtls: fingerprint: certificate encoding failed: " + take_openssl_errors()));
  }
  return Fingerprint::of_der(der);
}

}  // namespace detail

std::expected<std::shared_ptr<const Certificate>, DtlsError> Certificate::generate() {
  detail::clear_openssl_errors();
  auto native = std::make_unique<Native>();
  native->key.reset(EVP_EC_gen("P-256"));
  if (!native->key) return std::unexpected(setup_error("key generation failed"));

  native->certificate.reset(X509_new());
  X509* x509 = native->certificate.get();
  if (!x509) return std::unexpected(setup_error("X509_new failed"));
  // A random positive 63-bit serial: peers ignore it, but two sessions should not share one.
  const std::uint64_t serial = base::random_u64() >> 1;
  if (X509_set_version(x509, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), serial) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(x509), -kValidBefore) ||
      !X509_gmtime_adj(X509_getm_notAfter(x509), kValidAfter) || X509_set_pubkey(x509, native->key.get()) != 1) {
    return std::unexpected(setup_error("filling in the certificate failed"));
  }
  X509_NAME* name = X509_get_subject_name(x509);
  // The subject gets CN "velto" and the issuer is copied from it, which makes the certificate
  // self-signed.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velto"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x509, name) != 1) {
    return std::unexpected(setup_error("setting the name failed"));
  }
  // X509_sign returns the signature size, so zero or less means failure.
  if (X509_sign(x509, native->key.get(), EVP_sha256()) <= 0) return std::unexpected(setup_error("signing failed"));

  auto fingerprint = detail::fingerprint_of(x509);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The constructor is private, hence new; the result is shared and const.
  return std::shared_ptr<const Certificate>(new Certificate(std::move(native), *fingerprint));
}

Certificate::Certificate(std::unique_ptr<Native> native, Fingerprint fingerprint)
    : native_(std::move(native)), fingerprint_(fingerprint) {}

Certificate::~Certificate() = default;

}  // namespace velto::webrtc::dtls
