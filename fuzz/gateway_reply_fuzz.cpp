// Everything a router sends back to the port mapping: SSDP answers, device
// and service descriptions, SOAP answers and NAT-PMP responses. The first
// byte picks the parser, the rest is the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rtc/net/natpmp/wire.hpp"
#include "rtc/net/upnp/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace upnp = velto::rtc::net::upnp;
  switch (data[0] % 5) {
    case 0:
      if (const auto location = upnp::ssdp_location(text)) (void)upnp::parse_http_url(*location);
      break;
    case 1:
      if (const auto service = upnp::parse_root_description(text, "http://192.168.1.1:5000/rootDesc.xml")) {
        (void)upnp::parse_http_url(service->control_url);
      }
      break;
    case 2: (void)upnp::scpd_lists_action(text, "AddAnyPortMapping"); break;
    case 3:
      (void)upnp::soap_value(text, "NewExternalIPAddress");
      (void)upnp::soap_error_code(text);
      break;
    default:
      (void)velto::rtc::net::natpmp::parse_response(
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(data + 1), size - 1));
  }
  return 0;
}
