#pragma once
// The DTLS identity of one live session: a fresh self-signed ECDSA P-256
// certificate and its SHA-256 fingerprint, which the offer announces in
// a=fingerprint. Immutable once made; shared by the session's transports,
// which also share one DTLS context made by the first of them.

#include <expected>
#include <memory>

#include "webrtc/dtls/dtls_error.hpp"
#include "webrtc/dtls/fingerprint.hpp"

namespace velto::webrtc::dtls {

class Certificate {
 public:
  // Makes a new key pair and certificate (well under a millisecond; fine on
  // the engine thread). Setup with OpenSSL's text when it fails.
  static std::expected<std::shared_ptr<const Certificate>, DtlsError> generate();

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const Fingerprint& fingerprint() const { return fingerprint_; }

  // The OpenSSL key and certificate, for the DTLS layer only.
  struct Native;
  const Native& native() const { return *native_; }

 private:
  Certificate(std::unique_ptr<Native> native, Fingerprint fingerprint);

  std::unique_ptr<Native> native_;
  Fingerprint fingerprint_;
};

}  // namespace velto::webrtc::dtls
