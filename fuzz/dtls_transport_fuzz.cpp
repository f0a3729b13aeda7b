// Datagrams from a hostile peer into a DTLS transport of either role. The
// input is a role byte, then datagrams, each a 2-byte big-endian length and
// that many bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>

#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/dtls_transport.hpp"

namespace {

using namespace velto::webrtc;

const std::shared_ptr<const dtls::Certificate>& certificate() {
  static const auto made = dtls::Certificate::generate();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  dtls::DtlsCallbacks callbacks;
  callbacks.send = [](std::span<const std::byte>) {};
  auto transport = dtls::DtlsTransport::create(io.get_executor(), certificate(), std::move(callbacks));
  if (!transport) return 0;
  // Any fingerprint: a certificate that matches is as unlikely as a forged one.
  (*transport)->start(data[0] & 1 ? dtls::DtlsRole::Client : dtls::DtlsRole::Server, certificate()->fingerprint());
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const auto take = length < size - at ? length : size - at;
    (*transport)->handle_datagram(std::span(reinterpret_cast<const std::byte*>(data + at), take));
    at += take;
    io.poll();
  }
  (*transport)->close();
  return 0;
}
