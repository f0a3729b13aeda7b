#pragma once
// What a sender needs of its connection to put RTP on the wire: the SRTP
// session, the transport-wide sequence numbers and the ICE transport.
// Internal to the stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velto::webrtc::pc {

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // The SRTP keys are there and the connection is open.
  virtual bool can_send() const = 0;
  // The next transport-wide sequence number of the connection.
  virtual std::uint16_t next_transport_sequence() = 0;
  // Protects the plain packet buffer[0, size) in place; the buffer leaves
  // room behind it for the SRTP trailer. The protected size, or nothing when
  // SRTP refused (logged).
  virtual std::optional<std::size_t> protect_rtp(std::span<std::byte> buffer, std::size_t size) = 0;
  // One protected datagram to the viewer.
  virtual void transmit(std::span<const std::byte> datagram) = 0;
  // Whether the socket's send queue takes `datagrams` more now.
  virtual bool has_room(std::size_t datagrams) const = 0;
  // The settings' loss hook for tests: true drops this first send.
  virtual bool drop_for_test(std::span<const std::byte> plain) const = 0;
};

}  // namespace velto::webrtc::pc
