#pragma once
// The room's ICE servers as the engine passes them on and summarises them.

#include <span>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "rtc/nat_state.hpp"
#include "webrtc/peer_connection.hpp"

namespace velto::rtc::engine {

// One entry per server that has "stun:" URLs (ASCII case ignored, all of
// them, spelled as given), with its user name and credential (empty when
// absent); servers without one are skipped.
std::vector<webrtc::IceServer> first_stun_urls(std::span<const core::IceServer> servers);

// None once the host knows its public address (it then offers its own
// server-reflexive candidates), else the servers unchanged.
std::vector<core::IceServer> ice_servers_for_peer(const Reachability& nat, std::span<const core::IceServer> servers);

// "stun={} dropped={}": the URLs that begin with "stun:" (ASCII case
// ignored) and all the others.
std::string ice_server_summary(std::span<const core::IceServer> servers);

}  // namespace velto::rtc::engine
