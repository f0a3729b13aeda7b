#pragma once
// What is needed to send further actions to a gateway that a search found.

#include <string>

#include "rtc/net/upnp/messages.hpp"

namespace velto::rtc::net::upnp {

struct Gateway {
  HttpUrl control;                    // control URL of its WANIPConnection service
  std::string service_type;           // that service's type, as SOAP actions name it
  bool add_any_port_mapping = false;  // its service description lists AddAnyPortMapping
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

}  // namespace velto::rtc::net::upnp
