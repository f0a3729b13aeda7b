#pragma once
// The live session's shared ICE socket as the WebRTC stack's datagram
// connection. It takes the answers to the program's own STUN probes out of
// the stream (through the ProbeTable) before the stack's mux reads on.
//
// The socket is shared by every viewer, so it is never connected to one of
// them: the stack writes with send_to() and the batch send only.
//
// Runs on the engine thread's executor; the stack's mux is the only caller
// of recv_from().

#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "rtc/net/probe_table.hpp"
#include "webrtc/net/packet_conn.hpp"

namespace velto::rtc::net {

class MuxSocket final : public webrtc::net::PacketConn {
 public:
  // `segment`: batches use UDP segmentation offload where the system has it
  // (off: one datagram per message, as on a system without it).
  MuxSocket(std::shared_ptr<boost::asio::ip::udp::socket> socket, std::shared_ptr<ProbeTable> probes,
            bool segment = true)
      : socket_(std::move(socket)), probes_(std::move(probes)), segment_(segment) {}

  const std::shared_ptr<boost::asio::ip::udp::socket>& socket() const { return socket_; }
  const std::shared_ptr<ProbeTable>& probes() const { return probes_; }

  // Receives until there is a datagram for the stack: transient errors
  // (connection resets, a cut datagram) are logged at Debug level and
  // skipped; Binding success responses whose transaction id is armed in the
  // probe table are consumed: one from the server the request went to fills
  // the slot (the first answer wins) and counts in the table's `answers`,
  // one from anywhere else is dropped with a Debug line. IPv4-mapped sources
  // are reported as plain IPv4.
  boost::asio::awaitable<std::expected<webrtc::net::Received, webrtc::net::IoError>> recv_from(
      std::span<std::byte> buffer) override;
  // The datagrams already waiting, in one system call, filtered as by
  // recv_from(): probe answers are consumed, transient errors skipped.
  std::expected<std::size_t, webrtc::net::IoError> try_recv_batch(std::span<webrtc::net::InDatagram> batch) override;
  boost::asio::awaitable<std::expected<void, webrtc::net::IoError>> wait_readable() override;
  boost::asio::awaitable<std::expected<std::size_t, webrtc::net::IoError>> send_to(
      std::span<const std::byte> bytes, webrtc::net::Endpoint destination) override;
  // Many datagrams in one system call, each destination mapped as for
  // send_to() (the local address asked once per batch); runs of one
  // viewer's equal-sized datagrams as one segmented send each. The first
  // refusal of a segmented send turns segmentation off for the socket's
  // life (logged once): the datagrams go one per message from then on.
  std::expected<std::size_t, webrtc::net::IoError> try_send_batch(
      std::span<const webrtc::net::OutDatagram> batch) override;
  boost::asio::awaitable<std::expected<void, webrtc::net::IoError>> wait_writable() override;
  // The socket's local address; an IPv6 one as 0.0.0.0 with the same port.
  std::expected<webrtc::net::Endpoint, webrtc::net::IoError> local_addr() const override;

  // Replaces the armed requests by `probes`, every slot empty.
  static void arm_probes(ProbeTable& table, std::span<const ArmedProbe> probes);
  // Removes the first entry equal to `id` with its server and slot.
  static void disarm_probe(ProbeTable& table, const StunTransactionId& id);

 private:
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  std::shared_ptr<ProbeTable> probes_;
  bool segment_;
};

// The IPv4 XOR-MAPPED-ADDRESS of a STUN Binding success response; nothing for
// anything else (fewer than 20 bytes, another type, a malformed message, no
// such attribute, an IPv6 one).
std::optional<Endpoint4> parse_stun_mapped_addr(std::span<const std::byte> datagram);

// Where a datagram for `destination` goes on a socket bound to `local`: an
// IPv4 destination on an IPv6 socket as its IPv4-mapped IPv6 form; anything
// else, or no known local address, unchanged.
webrtc::net::Endpoint map_destination(const std::optional<webrtc::net::Endpoint>& local,
                                      const webrtc::net::Endpoint& destination);

// Receive errors that leave the socket usable: connection resets and
// refusals (ICMP replies to earlier sends), network resets, and a datagram
// cut to the buffer (Windows codes 10040, 10052, 10054 included).
bool is_transient_recv_error(const webrtc::net::IoError& error);

}  // namespace velto::rtc::net
