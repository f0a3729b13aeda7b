/*
 * Implements the two address helpers: a byte-by-byte test against reserved IPv4 ranges, and a
 * routing probe through a connected but unused UDP socket on a short-lived io_context.
 */
#include "rtc/addr_filter.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velto::rtc {

namespace asio = boost::asio;

bool is_public_ipv4(const Ipv4& ip) {
  const auto b = ip.to_bytes();
  if (ip.to_uint() == 0) return false;
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (ip.to_uint() == 0xFFFFFFFFu) return false;
  // These three lines are the three /24 documentation blocks.
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;
  return true;
}

std::optional<Ipv4> local_ipv4() {
  // A public resolver's address only steers the route choice: connecting a
  // UDP socket sends no datagram.
  static const asio::ip::udp::endpoint probe_target(asio::ip::make_address_v4("1.1.1.1"), 80);
  asio::io_context ctx;
  asio::ip::udp::socket socket(ctx);
  boost::system::error_code ec;
  // Every call passes an error code, so any failing step returns none instead of throwing.
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  // Port 0 lets the system pick a port. Connecting then fixes the source address that
  // local_endpoint reports.
  socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return std::nullopt;
  socket.connect(probe_target, ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  const auto ip = local.address().to_v4();
  if (ip.is_unspecified() || ip.to_bytes()[0] == 127) return std::nullopt;
  return ip;
}

}  // namespace velto::rtc
