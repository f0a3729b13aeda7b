/*
 * Turns the calling thread's OpenSSL error queue into text for error messages.
 */
#include "webrtc/dtls/detail/openssl.hpp"

#include <openssl/err.h>

namespace velto::webrtc::dtls::detail {

std::string take_openssl_errors(std::string fallback) {
  std::string text;
  while (const auto code = ERR_get_error()) {
    char buffer[256];
    // Text longer than the 256-byte buffer is truncated.
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? fallback : text;
}

void clear_openssl_errors() { ERR_clear_error(); }

}  // namespace velto::webrtc::dtls::detail
