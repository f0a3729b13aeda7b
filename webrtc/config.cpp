/*
 * Decides which local addresses may become host candidates by default.
 */
#include "webrtc/config.hpp"

namespace velto::webrtc {

bool default_ip_filter(const net::IpAddress& address) {
  if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
  // The IPv6 checks run only for v6 addresses, before calling to_v6.
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_link_local() || v6.is_v4_mapped()) return false;
  }
  return true;
}

}  // namespace velto::webrtc
