/*
 * Sends one whole Opus packet as a single payload, sliced from the frame, with the marker clear;
 * an empty or oversize packet is refused.
 */
#include "webrtc/rtp/packetizer.hpp"

namespace velto::webrtc::rtp {

std::expected<PacketizedFrame, base::Error> OpusPacketizer::packetize(SharedBytes frame, bool) const {
  if (!frame || frame.empty()) return std::unexpected(base::Error("opus: empty packet"));
  if (frame.size() > kMaxFrameSize) return std::unexpected(base::Error("opus: packet too large"));
  PacketizedFrame out(frame);
  out.begin_payload();
  out.add_frame_slice(0, frame.size());
  out.end_payload(false);
  return out;
}

}  // namespace velto::webrtc::rtp
