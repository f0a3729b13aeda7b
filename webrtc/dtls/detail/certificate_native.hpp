#pragma once
// What a Certificate holds, seen only by the DTLS layer's own sources.

#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/detail/openssl.hpp"

namespace velto::webrtc::dtls {

struct Certificate::Native {
  detail::EvpPkeyPtr key;
  detail::X509Ptr certificate;
};

namespace detail {
// The SHA-256 fingerprint of an OpenSSL certificate.
std::expected<Fingerprint, DtlsError> fingerprint_of(X509* certificate);
}  // namespace detail

}  // namespace velto::webrtc::dtls
