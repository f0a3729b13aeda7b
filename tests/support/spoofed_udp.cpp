/*
 * Builds each datagram by hand, as a 20-byte IPv4 header, an 8-byte UDP header and then the
 * payload. It is sent on a raw socket that the constructor opens and the destructor closes, so the
 * source address and port are whatever the caller passes in `from`.
 */
#include "tests/support/spoofed_udp.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace velto::test {

SpoofedUdp::SpoofedUdp() {
  // IPPROTO_RAW: the datagrams carry their own IP header.
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "raw socket");
}

SpoofedUdp::~SpoofedUdp() {
  if (fd_ >= 0) ::close(fd_);
}

void SpoofedUdp::send(const boost::asio::ip::udp::endpoint& from, const boost::asio::ip::udp::endpoint& to,
                      std::span<const std::byte> payload) {
  // Header sizes without options are 20 and 8 bytes, so a 100-byte payload makes a 128-byte
  // packet.
  std::vector<std::byte> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  iphdr ip{};
  ip.version = 4;
  // ihl counts 32-bit words, so 20 / 4 = 5.
  ip.ihl = sizeof(iphdr) / 4;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  // Every multi-byte header field is stored in network byte order.
  ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
  ip.saddr = htonl(from.address().to_v4().to_uint());
  ip.daddr = htonl(to.address().to_v4().to_uint());
  // The kernel fills in the identification and the header checksum.
  udphdr udp{};
  udp.source = htons(from.port());
  udp.dest = htons(to.port());
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  udp.check = 0;  // optional over IPv4
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  if (!payload.empty()) std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // The target carries no port. The kernel routes a raw packet by address only, and the port lives
  // in the UDP header written above.
  target.sin_addr.s_addr = ip.daddr;
  if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
    throw std::system_error(errno, std::system_category(), "send spoofed udp");
  }
}

}  // namespace velto::test
