#pragma once
// The run loop's internal channels: what the engine's own tasks and the
// viewers' peer connections report, and EngineLinks, the bundle of senders
// that every operation which spawns a task or registers a callback gets.

#include <cstdint>
#include <expected>
#include <string>

#include "base/channel.hpp"
#include "core/server_msg.hpp"
#include "media/video_pipeline.hpp"
#include "rtc/engine/commands.hpp"
#include "rtc/peer_hints.hpp"
#include "signal/lib.hpp"

namespace velto::rtc::engine {

// A connect attempt that ended with a welcome: the open link and the welcome.
struct SignalJoin {
  signal::SignalLink link;
  core::ServerMsg::Welcome welcome;
};

// The outcome of one connect attempt, for the session `epoch` it was
// started in. A failure carries the display text of the signaling error.
struct SignalEvent {
  std::uint64_t epoch = 0;
  std::expected<SignalJoin, std::string> outcome;
};

// The outcome of one video start, for the video `generation` it belongs to.
struct CaptureResult {
  std::uint64_t generation = 0;
  std::expected<media::VideoPipeline, std::string> pipeline;
};

// A telemetry row that a pipeline task asks the run loop to record.
struct PipelineReport {
  std::string code;
  std::string fingerprint;
  std::string detail;
  std::uint64_t generation = 0;
};

// The run loop holds its own copy too, so none of these channels closes
// while the loop runs.
struct EngineLinks {
  EventSender events;
  base::Sender<LocalCandidate> candidate_tx;
  base::Sender<PeerStateHint> state_tx;
  base::Sender<PeerHint> hint_tx;
  base::Sender<CaptureResult> capture_tx;
  base::Sender<SignalEvent> signal_event_tx;
  base::Sender<PipelineReport> report_tx;
};

// The receiving ends of the run loop's six internal channels.
struct EngineReceivers {
  base::Receiver<LocalCandidate> candidates;
  base::Receiver<PeerStateHint> states;
  base::Receiver<PeerHint> hints;
  base::Receiver<CaptureResult> captures;
  base::Receiver<SignalEvent> signal_events;
  base::Receiver<PipelineReport> reports;
};

struct EngineChannels {
  EngineLinks links;
  EngineReceivers receivers;
};

// The six channels in their order: local candidates, state hints and peer
// hints bounded to 128 (the peer side sends without waiting and drops when
// full), capture results, signal events and pipeline reports unbounded.
EngineChannels make_engine_channels(EventSender events);

}  // namespace velto::rtc::engine
