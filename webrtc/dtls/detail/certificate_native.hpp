#pragma once
// What a Certificate holds, seen only by the DTLS layer's own sources.

#include <mutex>
#include <optional>
#include <vector>

#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/detail/openssl.hpp"
#include "webrtc/srtp/srtp_keys.hpp"

namespace velto::webrtc::dtls {

struct Certificate::Native {
  detail::EvpPkeyPtr key;
  detail::X509Ptr certificate;

  // The DTLS context of the transports with this certificate, made by the
  // first of them for its SRTP profiles: a context costs more than all the
  // rest of a transport, and the transports of a session would each make
  // the same one. Destroyed before the key and certificate it refers to.
  struct Context {
    std::vector<srtp::SrtpProfile> srtp_profiles;
    detail::SslCtxPtr ctx;
  };
  mutable std::mutex context_mutex;
  mutable std::optional<Context> context;
};

namespace detail {
// The SHA-256 fingerprint of an OpenSSL certificate.
std::expected<Fingerprint, DtlsError> fingerprint_of(X509* certificate);
}  // namespace detail

}  // namespace velto::webrtc::dtls
