#pragma once
// The value rules of the server messages' own types: roles, room codes and
// the records the messages carry.

#include "core/id.hpp"
#include "core/json_fields.hpp"
#include "core/server_msg.hpp"

namespace velto::core::server_fields {

using json::Result;

// "host" or "guest", or an object with that single key and a null or empty-object value.
Result<Role> read_role(json::Value&& v);
// A string that RoomCode::parse accepts; its rejection reads "invalid room code".
Result<RoomCode> read_room(json::Value&& v);
Result<PeerInfo> read_peer_info(json::Value&& v);
Result<LiveInfo> read_live_info(json::Value&& v);
Result<IceServer> read_ice_server(json::Value&& v);
Result<IceServers> read_ice_servers(json::Value&& v);

}  // namespace velto::core::server_fields
