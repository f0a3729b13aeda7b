/*
 * Builds the run loop's six internal channels and splits each one into its two ends. The senders
 * are gathered into EngineLinks next to the given event sender, and the receivers into
 * EngineReceivers. The caller hands the links to tasks and callbacks and keeps the receivers for
 * the loop.
 */
#include "rtc/engine/links.hpp"

namespace velto::rtc::engine {

EngineChannels make_engine_channels(EventSender events) {
  // The three peer-report channels share one bound, so a burst of candidates or hints fills only
  // its own channel. The three channels fed by engine tasks are unbounded, so a task's try_send is
  // not refused for lack of room.
  auto [candidate_tx, candidate_rx] = base::make_channel<LocalCandidate>(kPeerReportCapacity);
  auto [state_tx, state_rx] = base::make_channel<PeerStateHint>(kPeerReportCapacity);
  auto [hint_tx, hint_rx] = base::make_channel<PeerHint>(kPeerReportCapacity);
  auto [capture_tx, capture_rx] = base::make_unbounded_channel<CaptureResult>();
  auto [signal_event_tx, signal_event_rx] = base::make_unbounded_channel<SignalEvent>();
  auto [report_tx, report_rx] = base::make_unbounded_channel<PipelineReport>();
  return EngineChannels{
      .links = EngineLinks{.events = std::move(events),
                           .candidate_tx = std::move(candidate_tx),
                           .state_tx = std::move(state_tx),
                           .hint_tx = std::move(hint_tx),
                           .capture_tx = std::move(capture_tx),
                           .signal_event_tx = std::move(signal_event_tx),
                           .report_tx = std::move(report_tx)},
      .receivers = EngineReceivers{.candidates = std::move(candidate_rx),
                                   .states = std::move(state_rx),
                                   .hints = std::move(hint_rx),
                                   .captures = std::move(capture_rx),
                                   .signal_events = std::move(signal_event_rx),
                                   .reports = std::move(report_rx)},
  };
}

}  // namespace velto::rtc::engine
