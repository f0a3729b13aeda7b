/*
 * Reads the records and enumerated values that server messages embed, each from an already parsed
 * JSON value. read_role and read_room check single values. The record readers share read_record,
 * which fills a value-initialized struct from a field table through read_struct. kIceServers nests
 * read_ice_server and kPeerInfo nests read_role, so one failing inner value fails the whole
 * record.
 */
#include "core/server_msg_fields.hpp"

namespace velto::core::server_fields {

using base::json::Field;
using base::json::Value;

namespace {

// Names are matched exactly; "Host" is rejected as an unknown variant listing host and guest.
Result<Role> role_named(std::string_view name) {
  if (name == "host") return Role::Host;
  if (name == "guest") return Role::Guest;
  return std::unexpected(base::JsonError::unknown_variant(name, {"host", "guest"}));
}

// id, name and role are marked required; client may be absent.
constexpr std::array<Field<PeerInfo>, 4> kPeerInfo{{
    {"id", true,
     [](PeerInfo& p, Value&& v) { return base::json::assign(p.id, base::json::read_string(std::move(v))); }},
    {"name", true,
     [](PeerInfo& p, Value&& v) { return base::json::assign(p.name, base::json::read_string(std::move(v))); }},
    {"role", true, [](PeerInfo& p, Value&& v) { return base::json::assign(p.role, read_role(std::move(v))); }},
    {"client", false,
     [](PeerInfo& p, Value&& v) {
       return base::json::assign(p.client, base::json::read_optional(std::move(v), base::json::read_string));
     }},
}};

constexpr std::array<Field<LiveInfo>, 3> kLiveInfo{{
    {"fps", true, [](LiveInfo& l, Value&& v) { return base::json::assign(l.fps, base::json::read_u32(std::move(v))); }},
    {"width", true,
     [](LiveInfo& l, Value&& v) { return base::json::assign(l.width, base::json::read_u32(std::move(v))); }},
    {"height", true,
     [](LiveInfo& l, Value&& v) { return base::json::assign(l.height, base::json::read_u32(std::move(v))); }},
}};

// urls is required; username and credential may be absent.
constexpr std::array<Field<IceServer>, 3> kIceServer{{
    {"urls", true,
     [](IceServer& s, Value&& v) {
       return base::json::assign(s.urls, base::json::read_list(std::move(v), base::json::read_string));
     }},
    {"username", false,
     [](IceServer& s, Value&& v) {
       return base::json::assign(s.username, base::json::read_optional(std::move(v), base::json::read_string));
     }},
    {"credential", false,
     [](IceServer& s, Value&& v) {
       return base::json::assign(s.credential, base::json::read_optional(std::move(v), base::json::read_string));
     }},
}};

constexpr std::array<Field<IceServers>, 1> kIceServers{{
    {"ice_servers", true,
     [](IceServers& s, Value&& v) {
       return base::json::assign(s.ice_servers, base::json::read_list(std::move(v), read_ice_server));
     }},
}};

// Shared by the four record readers; on failure the partly filled struct is discarded.
template <class T, std::size_t N>
Result<T> read_record(Value&& v, const std::array<Field<T>, N>& fields, std::string_view name) {
  T out{};
  if (auto r = base::json::read_struct(std::move(v), out, fields, name); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

Result<Role> read_role(Value&& v) {
  if (const auto* s = v.get_if<std::string>()) return role_named(*s);
  // The general form of a named value: {"guest": null}.
  if (auto* members = v.get_if<base::json::Object>()) {
    // Exactly one key is allowed: {} and {"host":null,"guest":null} both fail here.
    if (members->size() != 1) return std::unexpected(base::JsonError::invalid_value("map", "map with a single key"));
    auto& [name, inner] = members->front();
    // The name is checked before its value, so {"admin": 1} reports the unknown name, not the 1.
    auto role = role_named(name);
    if (!role) return role;
    const auto* obj = inner.get_if<base::json::Object>();
    // {"guest": null} and {"guest": {}} give Guest; {"guest": 1} is an invalid type.
    if (!inner.is_null() && !(obj && obj->empty())) {
      return std::unexpected(base::JsonError::invalid_type(base::json::describe(inner), "unit"));
    }
    return role;
  }
  // Numbers, arrays, booleans and null all end up here.
  return std::unexpected(base::JsonError::invalid_type(base::json::describe(v), "string or map"));
}

Result<RoomCode> read_room(Value&& v) {
  const auto* s = v.get_if<std::string>();
  if (!s) return std::unexpected(base::JsonError::invalid_type(base::json::describe(v), "a string"));
  auto code = RoomCode::parse(*s);
  // The parser's own message is carried over as a custom error.
  if (!code) return std::unexpected(base::JsonError::custom(code.error().message()));
  return *code;
}

Result<PeerInfo> read_peer_info(Value&& v) { return read_record(std::move(v), kPeerInfo, "struct PeerInfo"); }
Result<LiveInfo> read_live_info(Value&& v) { return read_record(std::move(v), kLiveInfo, "struct LiveInfo"); }
Result<IceServer> read_ice_server(Value&& v) { return read_record(std::move(v), kIceServer, "struct IceServer"); }
Result<IceServers> read_ice_servers(Value&& v) { return read_record(std::move(v), kIceServers, "struct IceServers"); }

}  // namespace velto::core::server_fields
