#pragma once
// The sending side of one track on one connection: its SSRC, the payload
// type the viewer's answer gave it, and the RTCP the viewer sends about it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "webrtc/rtcp/compound.hpp"

namespace velto::webrtc {

class TrackLocal;

class RtpSender {
 public:
  virtual ~RtpSender() = default;

  virtual std::shared_ptr<TrackLocal> track() const = 0;
  virtual const std::string& mid() const = 0;
  virtual std::uint32_t ssrc() const = 0;
  // Absent until an answer accepted the section with a codec of the track.
  virtual std::optional<std::uint8_t> payload_type() const = 0;

  // The messages of the next compound RTCP packet from the viewer that
  // concern this sender: those naming its SSRC (report blocks, NACK, PLI,
  // FIR, REMB, transport-wide feedback) and those naming none of the
  // connection's SSRCs (SDES, BYE, reports without blocks). A PLI or a FIR
  // is the viewer's request for a key frame. NACKs are answered by the
  // stack itself before they are handed out here.
  //
  // One reader at a time, on the connection's executor. Compounds wait in a
  // queue of 64 (the oldest is dropped when it is full). Fails with "peer
  // connection closed" once the connection is closed, also for a read that
  // is waiting.
  virtual boost::asio::awaitable<std::expected<std::vector<rtcp::RtcpMessage>, base::Error>> read_rtcp() = 0;
};

}  // namespace velto::webrtc
