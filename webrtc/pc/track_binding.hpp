#pragma once
// How a track reaches the connections it was added to: each addition makes
// one binding (the connection's sender of that track), which the track holds
// weakly. Internal to the stack.

#include <chrono>

#include "webrtc/rtp/packetized_frame.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc::pc {

class TrackBinding {
 public:
  virtual ~TrackBinding() = default;
  // The connection is closed: the binding sends nothing any more.
  virtual bool closed() const = 0;
  // One frame of a sample track, packetized once for every binding; its
  // RTP timestamp advances by `duration` whether or not it can be sent.
  virtual void send_frame(const rtp::PacketizedFrame& frame, std::chrono::nanoseconds duration) = 0;
  // One finished packet of a raw RTP track.
  virtual void send_packet(const rtp::RtpPacketView& packet) = 0;
};

}  // namespace velto::webrtc::pc
