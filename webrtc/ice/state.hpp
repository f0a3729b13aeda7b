#pragma once
// The states an ICE agent and its candidate pairs report, and their texts.

#include <cstdint>
#include <string_view>

namespace velto::webrtc::ice {

enum class IceRole : std::uint8_t { Controlling, Controlled };
enum class IceConnectionState : std::uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };
enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };

// "new", "checking", "connected", "disconnected", "failed", "closed"
std::string_view to_string(IceConnectionState state);
// "waiting", "in-progress", "succeeded", "failed"
std::string_view to_string(PairState state);

}  // namespace velto::webrtc::ice
