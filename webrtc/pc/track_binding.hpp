#pragma once
// How a track reaches the connections it was added to: each addition makes
// one binding (the connection's sender of that track), which the track holds
// weakly. Internal to the stack.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "webrtc/ice/udp_mux.hpp"
#include "webrtc/rtp/packetized_frame.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc::pc {

class TrackBinding {
 public:
  virtual ~TrackBinding() = default;
  // The connection is closed: the binding sends nothing any more.
  virtual bool closed() const = 0;
  // Packets [first, first + count) of one frame of a sample track,
  // packetized once for every binding. A frame may go in several parts, in
  // order, each part a separate call, so that a writer can give the thread
  // back in between. The part from 0 starts the frame: its RTP timestamp
  // advances by `duration` whether or not it can be sent, and the send
  // queue must take the rest of the frame. False when the queue could not
  // take the part, which is then lost with the rest of the frame (the
  // viewer sees the gap in sequence numbers).
  virtual bool send_frame(const rtp::PacketizedFrame& frame, std::chrono::nanoseconds duration, std::size_t first,
                          std::size_t count) = 0;
  // A frame of `packets` packets that is not sent: the RTP clock moves on by
  // `duration` and, while the binding sends, the packets' sequence numbers
  // are given up (0: the viewer sees no gap).
  virtual void skip_frame(std::size_t packets, std::chrono::nanoseconds duration) = 0;
  // One finished packet of a raw RTP track.
  virtual void send_packet(const rtp::RtpPacketView& packet) = 0;
  // Waits in turn for room for `datagrams` in the connection's send queue;
  // empty at once when the binding does not send.
  virtual boost::asio::awaitable<ice::SendRoom> wait_send_room(std::size_t datagrams) = 0;
  // Whether that wait would complete at once.
  virtual bool has_paced_room(std::size_t datagrams) const = 0;
};

}  // namespace velto::webrtc::pc
