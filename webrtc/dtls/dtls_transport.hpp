#pragma once
// DTLS 1.2 over one ICE connection, for DTLS-SRTP (RFC 5764): the handshake
// in either role, the peer's certificate checked against the fingerprint of
// its answer, and the SRTP master keys from the exporter. No application
// data is carried.
//
// The transport owns no socket. Datagrams from the peer come in through
// handle_datagram(); datagrams for the peer go out through the `send`
// callback. It lives on one Asio executor: every method is called there and
// every callback and retransmission timer runs there, so no locks are needed.
//
// Failure is final: a transport that failed or closed ignores everything but
// its destruction. Make a new one for a new association.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "webrtc/config.hpp"
#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/dtls_error.hpp"
#include "webrtc/dtls/dtls_role.hpp"
#include "webrtc/dtls/fingerprint.hpp"
#include "webrtc/srtp/srtp_keys.hpp"

namespace velto::webrtc::dtls {

enum class DtlsState : std::uint8_t { New, Connecting, Connected, Failed, Closed };

// "new", "connecting", "connected", "failed", "closed"
std::string_view dtls_state_name(DtlsState state);

// Every callback runs on the transport's executor, from inside a method of
// the transport or its timer, after the transport's own work for that step is
// done. A callee may call any method of the transport and may destroy it.
// Callbacks must not throw. Pointer arguments live only for the call.
struct DtlsCallbacks {
  // One datagram for the peer (required). Handshake flights, alerts and
  // close_notify only: never more than DtlsOptions::mtu bytes.
  std::function<void(std::span<const std::byte> datagram)> send;
  // The handshake is done and the peer's certificate matched: the keys for
  // the SRTP session. Called once. As server we get here when our last
  // flight leaves, before the peer has it: if that flight is lost the peer
  // drops our first media until the retransmission arrives (the transport
  // answers it by itself).
  std::function<void(srtp::SrtpKeys keys)> on_connected;
  // The handshake or the connection failed (at most once, never after
  // on_closed). Not called for close().
  std::function<void(const DtlsError& error)> on_failed;
  // The peer closed the connection with close_notify. Not called for close().
  std::function<void()> on_closed;
};

class DtlsTransport {
 public:
  // Setup with OpenSSL's text when the context cannot be made.
  static std::expected<std::unique_ptr<DtlsTransport>, DtlsError> create(boost::asio::any_io_executor executor,
                                                                         std::shared_ptr<const Certificate> certificate,
                                                                         DtlsCallbacks callbacks,
                                                                         DtlsOptions options = {});

  // Stops the timer; sends nothing (call close() first for a close_notify).
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake once the answer is known: as client it sends the
  // ClientHello at once, as server it waits for one. `remote` is the
  // fingerprint of the answer; the peer's certificate must match it. Called
  // once, in state New. Datagrams that came before are handled now (a few
  // are kept: the peer may start as soon as ICE works, before its answer
  // reached us).
  void start(DtlsRole role, const Fingerprint& remote);

  // One datagram from the peer, as the mux routed it. Bytes that are no
  // valid DTLS are dropped, and so is every record that does not
  // authenticate, however short or forged: anyone can send from the peer's
  // address. Only a fatal alert that authenticates, a failed handshake or a
  // protocol error of the genuine peer fail the transport. The span is not
  // kept.
  void handle_datagram(std::span<const std::byte> datagram);

  // Moves to Closed; when connected, sends close_notify first. A handshake
  // still under way is abandoned without an alert (the peer times out or
  // learns it from ICE).
  void close();

  DtlsState state() const;
  std::optional<DtlsRole> role() const;
  // Records of the peer's dropped since the start: cut off, too short for
  // the cipher, of a stale epoch, replayed, or failing authentication.
  std::uint64_t dropped_records() const;

 private:
  struct Impl;
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::webrtc::dtls
