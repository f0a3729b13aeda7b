/*
 * Names a DTLS role for logs; every role but Client reads "server".
 */
#include "webrtc/dtls/dtls_role.hpp"

namespace velto::webrtc::dtls {

std::string_view dtls_role_name(DtlsRole role) { return role == DtlsRole::Client ? "client" : "server"; }

}  // namespace velto::webrtc::dtls
