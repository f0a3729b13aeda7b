#pragma once
// The error of the DTLS layer: a kind the caller can act on and a text with
// its causes after a colon (OpenSSL's own text included where it has one).

#include <cstdint>
#include <string>
#include <utility>

namespace velto::webrtc::dtls {

class DtlsError {
 public:
  enum class Kind : std::uint8_t {
    Setup,                // certificate or OpenSSL context could not be made
    BadAttribute,         // an a=fingerprint or a=setup value from the peer's answer is unusable
    Handshake,            // the handshake failed (alerts, protocol errors, no SRTP profile)
    FingerprintMismatch,  // the peer's certificate is not the one its answer announced
    Timeout,              // the peer stopped answering during the handshake
    Failed,               // the connection broke after the handshake
  };

  DtlsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // "dtls: ..." with the causes after colons.
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace velto::webrtc::dtls
