#pragma once
// The service's addresses as the program derives them: the signaling URL,
// the web base address, the link viewers open, the built-in ICE servers, and
// the cleaning of names the host types.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id.hpp"

namespace velto::core {

// One server with the public STUN servers of the deployment as
// "stun:host:port", no credentials.
std::vector<IceServer> default_ice_servers();

// VELTO_SIGNAL_URL trimmed, read at every call; the built-in address when it
// is unset, not valid UTF-8 or blank. Not parsed here.
std::string signal_url();
// The same rule for a given value of the variable (absent when unset).
std::string signal_url_from(std::optional<std::string_view> env_value);

// "wss://x/" -> "https://x", "ws://x" -> "http://x"; anything else only
// trimmed and stripped of trailing slashes. Scheme prefixes are matched
// byte for byte.
std::string web_base_url(std::string_view signal_address);

// The fixed viewer page for the service's own hosts, else "{base}/{code}".
std::string viewer_link(std::string_view signal_address, const RoomCode& room);

// Control characters dropped, cut to 64 characters, then trimmed; absent
// when nothing is left. Ill-formed UTF-8 becomes U+FFFD, one character each.
std::optional<std::string> sanitize_display_name(std::string_view text);

}  // namespace velto::core
