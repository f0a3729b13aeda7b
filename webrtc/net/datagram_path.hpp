#pragma once
// The datagram path of one connection as its upper layers (DTLS, then
// SRTP/SRTCP) see the ICE agent: datagrams in, by kind, and a way to send one
// datagram to the connection's chosen remote address. No socket and no OpenSSL type
// crosses this boundary, so those layers can be tested over a pair of fakes.

#include <cstddef>
#include <memory>
#include <span>

namespace velto::webrtc::net {

class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  // A DTLS datagram (first byte 20..63) / an RTP or RTCP datagram (first byte
  // 128..191) from the connection's remote side.
  //
  // Contract: called on the engine's executor from the mux's read loop, one
  // datagram at a time, in arrival order. The bytes are valid only during
  // the call. The callee may call any method of the path (send() too)
  // and may drop its own reference to it; it must not block.
  virtual void on_dtls(std::span<const std::byte> datagram) = 0;
  virtual void on_rtp_rtcp(std::span<const std::byte> datagram) = 0;
};

class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // The receiver is held weakly: it may go away first, and then datagrams
  // are dropped. Call on the engine's executor.
  virtual void set_receiver(std::weak_ptr<DatagramReceiver> receiver) = 0;
  // Queues a copy of one datagram for the selected remote address (before
  // nomination completes: the remote of the best pair that has passed a
  // check). Returns false, dropping the datagram, when there is no such
  // address yet, when the path has failed or closed, or when the
  // socket's send queue is full. Never blocks; call on the engine's executor.
  virtual bool send(std::span<const std::byte> datagram) = 0;
  // send() has somewhere to go.
  virtual bool writable() const = 0;
};

}  // namespace velto::webrtc::net
