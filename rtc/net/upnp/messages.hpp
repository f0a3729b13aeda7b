#pragma once
// The texts a UPnP internet gateway exchanges: the SSDP search and its
// answer, the device and service descriptions, and SOAP control messages.
// Pure functions over bytes; the network side is in upnp/client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velto::rtc::net::upnp {

// An http URL whose host is an IP literal, as routers write them.
struct HttpUrl {
  boost::asio::ip::address host;
  std::uint16_t port = 80;
  std::string target = "/";  // path and query
  // "192.168.1.1:5000" or "[fe80::1]:5000"
  std::string authority() const;
  std::string text() const;  // "http://" + authority() + target
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// "http://192.168.1.1:5000/rootDesc.xml" → HttpUrl. Other schemes, host
// names, user info and bad ports give none.
std::optional<HttpUrl> parse_http_url(std::string_view text);

inline constexpr std::string_view kSsdpAddress = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::string_view kIgdDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The M-SEARCH datagram for internet gateway devices.
std::string ssdp_search_request();

// The LOCATION of a "200 OK" search answer; none for anything else.
std::optional<std::string> ssdp_location(std::string_view response);

// The WAN connection service of a gateway as its device description gives it.
struct ServiceInfo {
  std::string service_type;  // "urn:schemas-upnp-org:service:WANIPConnection:1" (or :2)
  std::string control_url;   // absolute
  std::string scpd_url;      // absolute
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// Finds the WANIPConnection service in a root device description fetched
// from `description_url`; relative URLs are resolved against the
// description's URLBase or that URL.
std::optional<ServiceInfo> parse_root_description(std::string_view xml, const std::string& description_url);

// Whether a service description (SCPD) lists the action `name`.
bool scpd_lists_action(std::string_view xml, std::string_view name);

using SoapArgs = std::vector<std::pair<std::string_view, std::string>>;

// The SOAP envelope that calls `action` of `service_type` with `args` (values XML-escaped).
std::string soap_request_body(std::string_view action, std::string_view service_type, const SoapArgs& args);

// The value of the element `name` in a SOAP answer (namespace prefixes
// ignored), or none.
std::optional<std::string> soap_value(std::string_view xml, std::string_view name);

// The UPnP error code of a SOAP fault, or none.
std::optional<int> soap_error_code(std::string_view xml);

}  // namespace velto::rtc::net::upnp
