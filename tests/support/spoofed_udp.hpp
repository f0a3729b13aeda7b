#pragma once
// UDP datagrams with a source address of the test's choosing, as an attacker
// who shares a viewer's network sends them: a raw socket that writes the IP
// and UDP headers itself (it needs CAP_NET_RAW). IPv4 only; tests send on
// loopback or inside their own namespaces.

#include <cstddef>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace velto::test {

class SpoofedUdp {
 public:
  // Throws std::system_error when the raw socket cannot be opened.
  SpoofedUdp();
  ~SpoofedUdp();
  SpoofedUdp(const SpoofedUdp&) = delete;
  SpoofedUdp& operator=(const SpoofedUdp&) = delete;

  // One datagram from `from` to `to`; throws std::system_error when the
  // system refuses it.
  void send(const boost::asio::ip::udp::endpoint& from, const boost::asio::ip::udp::endpoint& to,
            std::span<const std::byte> payload);

 private:
  int fd_ = -1;
};

}  // namespace velto::test
