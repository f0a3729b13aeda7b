#pragma once
// The value rules of the server messages' own types: roles, room codes and
// the records the messages carry.

#include "base/json_fields.hpp"
#include "core/id.hpp"
#include "core/server_msg.hpp"

namespace velto::core::server_fields {

using base::json::Result;

// "host" or "guest", or an object with that single key and a null or empty-object value.
Result<Role> read_role(base::json::Value&& v);
// A string that RoomCode::parse accepts; its rejection reads "invalid room code".
Result<RoomCode> read_room(base::json::Value&& v);
Result<PeerInfo> read_peer_info(base::json::Value&& v);
Result<LiveInfo> read_live_info(base::json::Value&& v);
Result<IceServer> read_ice_server(base::json::Value&& v);
Result<IceServers> read_ice_servers(base::json::Value&& v);

}  // namespace velto::core::server_fields
