// Datagrams from a hostile peer into a DTLS transport. The input is a mode
// byte, then datagrams, each a 2-byte big-endian length and that many bytes.
// Mode bit 0 is the role of the transport under test (1: client); bit 1
// feeds the datagrams to a transport that has finished its handshake with a
// genuine peer, as an attacker who sends from the peer's address would. No
// fuzzed record can authenticate, so that transport must stay connected.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/dtls_transport.hpp"

namespace {

using namespace velto::webrtc;

const std::shared_ptr<const dtls::Certificate>& certificate() {
  static const auto made = dtls::Certificate::generate();
  return *made;
}

struct LinkDatagram {
  int to;
  std::vector<std::byte> bytes;
};

// Two transports with a lossless link; side 0 takes `role`.
struct EstablishedPair {
  boost::asio::io_context io;
  std::unique_ptr<dtls::DtlsTransport> sides[2];
  std::deque<LinkDatagram> link;
  bool up[2] = {false, false};

  explicit EstablishedPair(dtls::DtlsRole role) {
    for (int i = 0; i < 2; ++i) {
      dtls::DtlsCallbacks callbacks;
      callbacks.send = [this, i](std::span<const std::byte> d) { link.push_back({1 - i, {d.begin(), d.end()}}); };
      callbacks.on_connected = [this, i](srtp::SrtpKeys) { up[i] = true; };
      auto made = dtls::DtlsTransport::create(io.get_executor(), certificate(), std::move(callbacks));
      if (made) sides[i] = std::move(*made);
    }
    if (!sides[0] || !sides[1]) return;
    const auto other = role == dtls::DtlsRole::Client ? dtls::DtlsRole::Server : dtls::DtlsRole::Client;
    sides[1]->start(other, certificate()->fingerprint());
    sides[0]->start(role, certificate()->fingerprint());
    while (!link.empty() && !(up[0] && up[1])) {
      auto datagram = std::move(link.front());
      link.pop_front();
      sides[datagram.to]->handle_datagram(datagram.bytes);
    }
    link.clear();
  }
  bool connected() const { return up[0] && up[1]; }
};

}  // namespace

#ifndef VELTO_FUZZ_ENTRY
#define VELTO_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int VELTO_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto role = data[0] & 1 ? dtls::DtlsRole::Client : dtls::DtlsRole::Server;
  const bool established = data[0] & 2;
  std::unique_ptr<EstablishedPair> pair;
  boost::asio::io_context own_io;
  std::unique_ptr<dtls::DtlsTransport> fresh;
  dtls::DtlsTransport* transport = nullptr;
  boost::asio::io_context* io = &own_io;
  if (established) {
    pair = std::make_unique<EstablishedPair>(role);
    if (!pair->connected()) __builtin_trap();
    transport = pair->sides[0].get();
    io = &pair->io;
  } else {
    dtls::DtlsCallbacks callbacks;
    callbacks.send = [](std::span<const std::byte>) {};
    auto made = dtls::DtlsTransport::create(own_io.get_executor(), certificate(), std::move(callbacks));
    if (!made) return 0;
    fresh = std::move(*made);
    transport = fresh.get();
    // Any fingerprint: a certificate that matches is as unlikely as a forged one.
    transport->start(role, certificate()->fingerprint());
  }
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const auto take = length < size - at ? length : size - at;
    transport->handle_datagram(std::span(reinterpret_cast<const std::byte*>(data + at), take));
    at += take;
    io->poll();
    // Forged records are dropped; nothing an attacker sends ends the connection.
    if (established && transport->state() != dtls::DtlsState::Connected) __builtin_trap();
  }
  transport->close();
  return 0;
}
