#pragma once
// Which end of the DTLS handshake we are. We always offer a=setup:actpass,
// so the answer decides (RFC 5763, section 5): an active answerer opens the
// handshake and we are the server; a passive one waits and we are the client.

#include <cstdint>
#include <expected>
#include <string_view>

#include "webrtc/dtls/dtls_error.hpp"

namespace velto::webrtc::dtls {

enum class DtlsRole : std::uint8_t { Client, Server };

// "client" / "server"
std::string_view dtls_role_name(DtlsRole role);

// Our role from the value of the answer's a=setup attribute: "active" →
// Server, "passive" → Client (case-insensitive, blanks around ignored).
// BadAttribute for anything else: "actpass" and "holdconn" are no valid answer.
std::expected<DtlsRole, DtlsError> dtls_role_from_answer(std::string_view setup);

}  // namespace velto::webrtc::dtls
