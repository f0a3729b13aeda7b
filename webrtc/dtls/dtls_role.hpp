#pragma once
// Which end of the DTLS handshake we are. We always offer a=setup:actpass,
// so the answer decides (RFC 5763, section 5): an active answerer opens the
// handshake and we are the server; a passive one waits and we are the client.

#include <cstdint>
#include <string_view>

namespace velto::webrtc::dtls {

enum class DtlsRole : std::uint8_t { Client, Server };

// "client" / "server"
std::string_view dtls_role_name(DtlsRole role);

}  // namespace velto::webrtc::dtls
