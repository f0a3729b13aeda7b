#pragma once
// Which of a connection's senders a viewer's RTCP message concerns.
// Internal to the stack.

#include <cstdint>
#include <span>
#include <vector>

#include "webrtc/rtcp/compound.hpp"

namespace velto::webrtc::pc {

// The media SSRCs a message is about: report blocks' sources, the media
// SSRC of NACK, PLI and transport-wide feedback, FIR entries, REMB's list,
// SDES chunks and BYE's sources. Empty for unknown packets.
std::vector<std::uint32_t> rtcp_subjects(const rtcp::RtcpMessage& message);

// For each of `ssrcs` (the connection's senders, in their order) the
// messages of one compound that concern it, in compound order. A message
// that names one or more of the senders goes to those; one that names none
// of them (the viewer's own SDES and BYE, reports without blocks, feedback
// about an SSRC it made up) is about the connection and goes to all.
// Unknown packets go nowhere.
std::vector<std::vector<rtcp::RtcpMessage>> route_rtcp(std::span<const rtcp::RtcpMessage> messages,
                                                       std::span<const std::uint32_t> ssrcs);

}  // namespace velto::webrtc::pc
