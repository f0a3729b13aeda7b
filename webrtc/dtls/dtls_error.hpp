#pragma once
// The error of the DTLS layer: a kind the caller can act on and a text with
// its causes after a colon (OpenSSL's own text included where it has one).

#include <cstdint>

#include "base/error.hpp"

namespace velto::webrtc::dtls {

enum class DtlsErrorKind : std::uint8_t {
  Setup,                // certificate or OpenSSL context could not be made
  BadAttribute,         // an a=fingerprint or a=setup value from the peer's answer is unusable
  Handshake,            // the handshake failed (alerts, protocol errors, no SRTP profile)
  FingerprintMismatch,  // the peer's certificate is not the one its answer announced
  Timeout,              // the peer stopped answering during the handshake
  Failed,               // the connection broke after the handshake
};

// "dtls: ..." with the causes after colons.
using DtlsError = base::KindError<DtlsErrorKind>;

}  // namespace velto::webrtc::dtls
