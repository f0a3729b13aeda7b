/*
 * Lists the host's interface addresses through getifaddrs, keeping only the IPv4 and IPv6
 * addresses of interfaces that are up. On failure it logs a warning and returns an empty list.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log.hpp"
#include "webrtc/net/interfaces.hpp"

namespace velto::webrtc::net {

namespace {

class PosixInterfaces final : public InterfaceSource {
 public:
  std::vector<NetworkInterface> list() override {
    std::vector<NetworkInterface> out;
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
      base::log::warn("velto_webrtc::ice", "getifaddrs failed: {}", std::strerror(errno));
      return out;
    }
    for (auto* it = head; it; it = it->ifa_next) {
      // Entries with no address, or on an interface that is down, are skipped. Other address
      // families fall through both branches below and are left out.
      if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        boost::asio::ip::address_v4::bytes_type bytes;
        // The address bytes are copied as stored, in network order, which is the order that the
        // bytes_type of Boost.Asio expects.
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        out.push_back({it->ifa_name, boost::asio::ip::address_v4(bytes)});
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        out.push_back({it->ifa_name, boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id)});
      }
    }
    ::freeifaddrs(head);
    return out;
  }
};

}  // namespace

std::shared_ptr<InterfaceSource> system_interfaces() { return std::make_shared<PosixInterfaces>(); }

}  // namespace velto::webrtc::net
