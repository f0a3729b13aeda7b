#pragma once
// The viewers' side of the encoder decisions: key-frame requests, losses and
// key-frame-only isolation turned into bitrate decisions. The MediaControl
// hands its feedback calls to this seam, which knows the viewers; it calls
// back MediaControl::force_idr and MediaControl::apply_abr.
//
// Threading: called on the engine thread from inside the run loop.

#include <boost/asio/awaitable.hpp>

#include "rtc/engine/links.hpp"

namespace velto::rtc::engine {

class Engine;

class ViewerFeedback {
 public:
  virtual ~ViewerFeedback() = default;
  // One RTCP hint of a viewer.
  virtual boost::asio::awaitable<void> on_peer_feedback(Engine& engine, PeerHint hint) = 0;
  // After the viewers or their states changed, or the bitrate hold ended.
  virtual boost::asio::awaitable<void> rebalance_viewers(Engine& engine) = 0;
};

}  // namespace velto::rtc::engine
