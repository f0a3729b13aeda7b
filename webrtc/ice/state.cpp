/*
 * Maps the agent and pair states to their lowercase texts; a value outside the enumerators falls
 * back to the first state's text.
 */
#include "webrtc/ice/state.hpp"

namespace velto::webrtc::ice {

std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  // Reached only for a value no case names, such as one cast from a stray integer.
  return "new";
}

std::string_view to_string(PairState state) {
  switch (state) {
    case PairState::Waiting: return "waiting";
    case PairState::InProgress: return "in-progress";
    case PairState::Succeeded: return "succeeded";
    case PairState::Failed: return "failed";
  }
  return "waiting";
}

}  // namespace velto::webrtc::ice
