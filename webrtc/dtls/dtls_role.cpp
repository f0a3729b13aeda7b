#include "webrtc/dtls/dtls_role.hpp"

#include <string>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velto::webrtc::dtls {

std::string_view dtls_role_name(DtlsRole role) { return role == DtlsRole::Client ? "client" : "server"; }

std::expected<DtlsRole, DtlsError> dtls_role_from_answer(std::string_view setup) {
  while (!setup.empty() && (setup.front() == ' ' || setup.front() == '\t')) setup.remove_prefix(1);
  while (!setup.empty() && (setup.back() == ' ' || setup.back() == '\t')) setup.remove_suffix(1);
  std::string lower(setup.substr(0, 16));
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (setup.size() <= 16) {
    if (lower == "active") return DtlsRole::Server;
    if (lower == "passive") return DtlsRole::Client;
  }
  return std::unexpected(
      DtlsError(DtlsError::Kind::BadAttribute, fmt::format("dtls: a=setup of the answer is {}: want active or passive",
                                                           base::debug_quoted(setup.substr(0, 32)))));
}

}  // namespace velto::webrtc::dtls
