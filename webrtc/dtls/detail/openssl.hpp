#pragma once
// OpenSSL helpers of the DTLS and SRTP layers: owning pointers and the text of
// the thread's OpenSSL error queue.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velto::webrtc::dtls::detail {

template <auto Free>
struct OpensslDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslDeleter<SSL_free>>;

// Takes every entry of this thread's OpenSSL error queue and joins their
// texts with "; " ("error:0A000086:SSL routines::certificate verify failed").
// `fallback` when the queue is empty.
std::string take_openssl_errors(std::string fallback = "no OpenSSL error reported");

// Empties the queue, so that a later failure reports only its own errors.
void clear_openssl_errors();

}  // namespace velto::webrtc::dtls::detail
