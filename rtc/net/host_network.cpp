/*
 * Gathers the host's LAN address and whether router mappings are wanted, from the VELTO_UPNP
 * variable.
 */
#include "rtc/net/host_network.hpp"

#include <cstdlib>
#include <string_view>

namespace velto::rtc::net {

HostNetwork look_up_host_network() {
  const char* upnp = std::getenv("VELTO_UPNP");
  return HostNetwork{.lan = local_ipv4(), .upnp = upnp == nullptr || std::string_view(upnp) != "0"};
}

}  // namespace velto::rtc::net
