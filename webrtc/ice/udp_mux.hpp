#pragma once
// The UDP mux: every connection of a session shares one socket, and the mux
// is its only reader. Its read loop (one coroutine) hands each datagram to
// one registered connection, taking the datagrams that wait in batches
// where the connection has them (the executor's other work runs between
// two batches):
//   1. by first byte (RFC 7983): STUN, DTLS, RTP/RTCP; anything else dropped;
//   2. STUN Binding requests by the local ICE user fragment, the part of
//      USERNAME before the colon;
//   3. STUN responses by the transaction id a connection registered;
//   4. DTLS, RTP/RTCP and STUN indications by the remote address that a
//      connection learnt from a successful check; datagrams from any other
//      address are dropped.
// Dropped datagrams (malformed, truncated, oversized, unroutable) are counted
// and logged at Debug level, rate-limited per reason. Writes go through one
// queue and one writer coroutine with send_to (the socket is never connected
// to a single peer), except STUN: connectivity checks, consent and their
// answers leave at once where the connection takes a datagram without
// waiting, so that they never wait behind queued media for the writer's
// turns on a busy executor (a viewer would stop trusting the path).
//
// Threading: the mux and everything registered with it live on one executor
// (the engine thread); no method may be called from another thread, and no
// locks are taken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "webrtc/ice/demux.hpp"
#include "webrtc/net/endpoint.hpp"
#include "webrtc/net/packet_conn.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::webrtc::ice {

// What a registered connection receives from the mux.
//
// Contract: called on the mux's executor from its read loop, one datagram at
// a time. The message and bytes are valid only during the call. The callee
// may call any method of the mux, including unregistering itself.
class MuxEndpoint {
 public:
  virtual ~MuxEndpoint() = default;
  // A STUN Binding request carrying this endpoint's user fragment, a
  // response to one of its transactions, or an indication from one of its
  // learnt addresses. Integrity is for the endpoint to check.
  virtual void on_stun(const stun::Message& message, const net::Endpoint& source) = 0;
  // A DTLS or RTP/RTCP datagram from one of its learnt addresses.
  virtual void on_datagram(DatagramKind kind, std::span<const std::byte> datagram, const net::Endpoint& source) = 0;
};

struct UdpMuxConfig {
  // The socket also takes IPv6 (a dual-stack socket); else IPv4 only.
  bool ipv6 = false;
  // Longer datagrams are dropped. 1500 bytes is the Ethernet MTU: DTLS
  // fragments its handshake below it and RTP packets are sized for it.
  std::size_t max_datagram = 1500;
  // Datagrams waiting for the socket; when full, send() drops.
  std::size_t send_queue = 4096;
  // Kept free for the writers that do not wait for room (ICE, DTLS, RTCP,
  // sound, resends): paced writers (wait_send_room) fill the queue only up
  // to send_queue less this (at most half the queue).
  std::size_t unpaced_room = 512;
};

// What the mux has done since it started, for statistics and tests.
struct MuxCounters {
  std::uint64_t received = 0;
  std::uint64_t stun = 0;  // STUN messages handed to a connection
  std::uint64_t dtls = 0;
  std::uint64_t rtp_rtcp = 0;
  std::uint64_t dropped = 0;
  std::uint64_t queued = 0;  // taken into the send queue
  std::uint64_t sent = 0;
  std::uint64_t send_dropped = 0;  // queue full or mux closed
  std::uint64_t send_failed = 0;   // the socket refused the datagram
};

class SendRoom;

class UdpMux : public std::enable_shared_from_this<UdpMux> {
 public:
  // Starts the read loop and the writer on `executor` at once.
  static std::shared_ptr<UdpMux> create(boost::asio::any_io_executor executor, std::shared_ptr<net::PacketConn> conn,
                                        UdpMuxConfig config = {});
  ~UdpMux();
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  // Cancels the pending receive and stops the writer (queued datagrams are
  // dropped). Registrations stay but receive nothing more. Idempotent.
  void close();
  bool closed() const { return closed_; }

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The socket's local port (0 when the connection could not tell it).
  std::uint16_t port() const { return port_; }
  bool ipv6() const { return config_.ipv6; }

  // Registers a connection under its local ICE user fragment. Fails when the
  // fragment is already registered or the mux is closed. The endpoint is held
  // weakly; unregister it when the connection closes.
  std::expected<void, base::Error> register_endpoint(std::string ufrag, std::weak_ptr<MuxEndpoint> endpoint);
  // Forgets the connection and its addresses and transactions.
  void unregister_endpoint(std::string_view ufrag);
  bool is_registered(std::string_view ufrag) const;

  // DTLS, RTP/RTCP and indications from `remote` go to this connection from
  // now on. An address learnt by another connection moves to this one.
  void learn_address(std::string_view ufrag, const net::Endpoint& remote);
  // Responses carrying `id` go to this connection until the id is removed.
  void add_transaction(std::string_view ufrag, const stun::TransactionId& id);
  void remove_transaction(const stun::TransactionId& id);

  // Queues a copy of one datagram for `destination`. False when the mux is
  // closed or the queue is full: the datagram is dropped and counted. The
  // writer sends the queue in batches where the connection has them. A STUN
  // message is sent before this returns, ahead of the queue, when the
  // connection takes it without waiting; else it is queued as the others.
  bool send(std::span<const std::byte> datagram, const net::Endpoint& destination);
  // Datagrams the queue takes before it is full.
  std::size_t send_room() const;
  // For paced writers (a frame's packets): completes once the queue takes
  // `datagrams` more, below the room kept for unpaced writers, and holds
  // that room until the returned SendRoom is dropped, which the writer does
  // once it has queued them. Waiters are served in the order they came; a
  // request larger than the paced part of the queue waits for all of it.
  // Cancellable (the result is then empty); completes at once with an empty
  // result when the mux is closed or closes.
  boost::asio::awaitable<SendRoom> wait_send_room(std::size_t datagrams);
  // Whether a paced writer of `datagrams` may write now without waiting:
  // nobody waits before it and the paced part of the queue takes them.
  bool has_paced_room(std::size_t datagrams) const;

  const MuxCounters& counters() const;

  // Routes one received datagram, as the read loop does. Public so that the
  // routing table can be tested with crafted datagrams.
  void route(std::span<const std::byte> datagram, const net::Endpoint& source);

 private:
  struct Io;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct IdHash {
    std::size_t operator()(const stun::TransactionId& id) const noexcept;
  };
  enum class Drop : std::uint8_t {
    Empty,
    Oversized,
    UnknownKind,
    BadStun,
    StunMethod,
    NoUsername,
    UnknownUfrag,
    UnknownTransaction,
    UnknownAddress,
    Count
  };

  UdpMux(boost::asio::any_io_executor executor, std::shared_ptr<net::PacketConn> conn, UdpMuxConfig config);
  void start();
  void drop(Drop reason, const net::Endpoint& source, std::string_view detail = {});
  // True when the datagram left (or the connection refused it for good).
  bool send_now(std::span<const std::byte> datagram, const net::Endpoint& destination);
  std::shared_ptr<MuxEndpoint> endpoint_for(std::string_view ufrag);
  void route_stun(std::span<const std::byte> datagram, const net::Endpoint& source);
  static boost::asio::awaitable<void> read_loop(std::weak_ptr<UdpMux> mux, std::shared_ptr<Io> io);
  // False when the read loop is to end (closed or cancelled).
  static boost::asio::awaitable<bool> wait_readable(std::shared_ptr<Io> io);
  // Logs the error (rate-limited) and waits a little before the next read.
  static boost::asio::awaitable<void> recv_failed(std::shared_ptr<Io> io, net::IoError error);
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<Io> io);
  static void count_send_failure(Io& io, const net::Endpoint& destination, const net::IoError& error);
  friend class SendRoom;

  boost::asio::any_io_executor executor_;
  UdpMuxConfig config_;
  std::shared_ptr<Io> io_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::unordered_map<std::string, std::weak_ptr<MuxEndpoint>, StringHash, std::equal_to<>> endpoints_;
  std::unordered_map<net::Endpoint, std::string, net::EndpointHash> addresses_;
  std::unordered_map<stun::TransactionId, std::string, IdHash> transactions_;
  std::array<base::log::DropCounter, static_cast<std::size_t>(Drop::Count)> drop_counters_;
};

// Room in a mux's send queue held for one paced write (see
// UdpMux::wait_send_room): other paced writers do not get it while it lives.
// Empty when default-made, moved from, or given for a closed mux.
class SendRoom {
 public:
  SendRoom() = default;
  SendRoom(SendRoom&& other) noexcept;
  SendRoom& operator=(SendRoom&& other) noexcept;
  SendRoom(const SendRoom&) = delete;
  SendRoom& operator=(const SendRoom&) = delete;
  ~SendRoom();

  std::size_t datagrams() const { return datagrams_; }

 private:
  friend class UdpMux;
  SendRoom(std::shared_ptr<UdpMux::Io> io, std::size_t datagrams);
  void release();

  std::shared_ptr<UdpMux::Io> io_;
  std::size_t datagrams_ = 0;
};

}  // namespace velto::webrtc::ice
