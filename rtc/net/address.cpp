/*
 * Stateless checks that decide which adapters (by name) and which addresses (by range) candidates
 * may be gathered on, and whether an IPv4 address is reachable from the internet. Also finds the
 * host's LAN address. Only local_ipv4 touches the system: it opens a short-lived UDP socket on its
 * own io_context and reads the address the routing table assigns.
 */
#include "rtc/net/address.hpp"

#include <array>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velto::rtc::net {

bool is_usable_interface(std::string_view name) {
  static constexpr std::array<std::string_view, 23> kRejected = {
      "docker",   "veth",    "vethernet", "hyper-v", "vmware", "virtualbox", "vbox",      "wsl",
      "teredo",   "isatap",  "awdl",      "llw",     "utun",   "ipsec",      "wireguard", "nordlynx",
      "zerotier", "hamachi", "bluetooth", "vmnet",   "vmenet", "tap",        "tun"};
  // Only ASCII letters are lowered, so "VMware Network" becomes "vmware network" and matches
  // "vmware".
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto needle : kRejected) {
    // Any substring hit rejects the name; for example, "utun3" matches "utun".
    if (lower.find(needle) != std::string::npos) return false;
  }
  return true;
}

bool usable_ip(const boost::asio::ip::address& address) {
  if (address.is_v6()) return (address.to_v6().to_bytes()[0] & 0xE0) == 0x20;
  const auto b = address.to_v4().to_bytes();
  if (b[0] == 127) return false;
  // to_uint() of 0 is 0.0.0.0.
  if (address.to_v4().to_uint() == 0) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (address.to_v4().to_uint() == 0xFFFFFFFFu) return false;
  if (b[0] == 25 || b[0] == 26) return false;
  return true;
}

bool is_public_ipv4(const boost::asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  const auto v = address.to_uint();
  if (v == 0) return false;
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (v == 0xFFFFFFFFu) return false;
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  // Second byte 64 through 127 covers the whole /10, the shared address space used by
  // carrier-grade NAT.
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;
  return true;
}

std::optional<boost::asio::ip::address_v4> local_ipv4() {
  namespace ip = boost::asio::ip;
  // Nothing is run on this context: every call below is synchronous and reports through ec, so
  // failures return nullopt rather than throwing.
  boost::asio::io_context context;
  ip::udp::socket socket(context);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  // Port 0 lets the system choose any free port.
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // A public DNS resolver; connecting a UDP socket only picks the route.
  socket.connect(ip::udp::endpoint(ip::make_address_v4("8.8.8.8"), 80), ec);
  if (ec) return std::nullopt;
  // After connect, the local endpoint holds the source address the chosen route would use.
  const auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  const auto v4 = local.address().to_v4();
  if (v4.to_uint() == 0 || v4.to_bytes()[0] == 127) return std::nullopt;
  return v4;
}

}  // namespace velto::rtc::net
