#pragma once
// How one connection's packets reach the wire, in one place. Internal to the
// stack.
//
// An RTP packet of one of the connection's senders:
//   1. the sender writes its header around the shared payload, with the
//      connection's next transport-wide number (next_transport_sequence())
//      when the answer asked for them;
//   2. the settings' loss hook (tests only) may mark its first send lost;
//   3. SRTP protects it in place;
//   4. the sender keeps the protected bytes for NACKs, whose resends go to
//      step 5 unchanged (see sender.hpp for why);
//   5. the ICE agent hands it to the mux's send queue for the selected
//      pair's address, and the mux's writer sends the queue in batches.
// RTCP compounds of the connection take steps 3 (SRTCP) and 5.
// Writers of whole frames first wait for room in the mux's queue
// (wait_send_room), so that a frame is queued whole or not at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/udp_mux.hpp"
#include "webrtc/srtp/srtp_session.hpp"

namespace velto::webrtc::pc {

class PacketRoute {
 public:
  // True: the packet's first send is lost (its bytes are kept all the same).
  using LossHook = std::function<bool(std::span<const std::byte> plain)>;

  // `name` (the local ICE user fragment) names the connection in log lines;
  // transport-wide numbers start at `first_transport_sequence`.
  PacketRoute(std::shared_ptr<ice::IceAgent> agent, std::shared_ptr<ice::UdpMux> mux, LossHook loss, std::string name,
              std::uint16_t first_transport_sequence);

  // The SRTP keys are there and the connection is open.
  bool can_send() const { return srtp_ != nullptr; }
  // Packets flow under `session` from now on.
  void start(std::unique_ptr<srtp::SrtpSession> session) { srtp_ = std::move(session); }
  // Nothing is sent any more: the association ended or the connection closed.
  void stop() { srtp_.reset(); }
  // The session, for what the connection receives; null while none.
  srtp::SrtpSession* srtp() const { return srtp_.get(); }

  // Step 1.
  std::uint16_t next_transport_sequence() { return transport_sequence_++; }
  // Steps 2, 3 and 5 for the plain packet in `buffer`, which grows by the
  // SRTP tag: the protected packet, for the send history (step 4), or
  // nothing when it could not be protected (logged, rate-limited).
  // Call only while can_send().
  std::optional<std::span<const std::byte>> send_rtp(std::vector<std::byte>& buffer);
  // Steps 3 and 5 for one plain RTCP compound in `buffer`.
  void send_rtcp(std::vector<std::byte>& buffer);
  // Step 5 alone: a kept packet again.
  void resend(std::span<const std::byte> datagram) { transmit(datagram); }

  // Whether the mux's queue takes `datagrams` more now.
  bool has_room(std::size_t datagrams) const { return mux_->send_room() >= datagrams; }
  // Waits in turn for room for `datagrams` (UdpMux::wait_send_room).
  boost::asio::awaitable<ice::SendRoom> wait_send_room(std::size_t datagrams) {
    return mux_->wait_send_room(datagrams);
  }
  // Whether such a writer would not wait now.
  bool has_paced_room(std::size_t datagrams) const { return mux_->has_paced_room(datagrams); }

 private:
  void transmit(std::span<const std::byte> datagram);
  void protect_failed(const srtp::SrtpError& error);

  std::shared_ptr<ice::IceAgent> agent_;
  std::shared_ptr<ice::UdpMux> mux_;
  LossHook loss_;
  std::string name_;
  std::unique_ptr<srtp::SrtpSession> srtp_;
  std::uint16_t transport_sequence_;
  base::log::DropCounter protect_failures_;
  base::log::DropCounter send_failures_;
};

}  // namespace velto::webrtc::pc
