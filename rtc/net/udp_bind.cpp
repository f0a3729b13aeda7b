#include "rtc/net/udp_bind.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>

#include "base/log.hpp"
#include "platform/udp_socket.hpp"

namespace velto::rtc::net {

namespace {

constexpr std::string_view kTarget = "velto_rtc::transport";

// Relies on boost::system::error_code converting implicitly to std::error_code, which
// base::os_error takes.
std::error_code to_std(const boost::system::error_code& ec) { return ec; }

}  // namespace

std::expected<boost::asio::ip::udp::socket, base::Error> bind_dual_stack_udp(boost::asio::any_io_executor executor,
                                                                             std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::udp::socket socket(std::move(executor));
  // Opening registers the socket with the runtime's reactor, and closing on
  // every failure below is the socket's destructor.
  socket.open(ip::udp::v6(), ec);
  if (ec) return std::unexpected(base::os_error(to_std(ec), "ipv6 socket"));
  if (auto inherit = platform::set_no_inherit(socket.native_handle()); !inherit) {
    return std::unexpected(base::os_error(inherit.error(), "ipv6 socket"));
  }
  // With v6_only off, IPv4 peers reach this socket as IPv4-mapped IPv6 addresses; a system that
  // refuses the option fails here, and bind_ice_udp then falls back to IPv4.
  socket.set_option(ip::v6_only(false), ec);
  if (ec) return std::unexpected(base::os_error(to_std(ec), "set dual-stack"));
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(base::os_error(to_std(ec)));
  // Port 0 lets the system pick a free ephemeral port.
  socket.bind(ip::udp::endpoint(ip::address_v6::any(), port), ec);
  if (ec) return std::unexpected(base::os_error(to_std(ec), fmt::format("bind :: {}", port)));
  return socket;
}

std::expected<void, base::Error> disable_udp_connreset(boost::asio::ip::udp::socket& socket) {
  if (auto done = platform::disable_udp_connreset(socket.native_handle()); !done) {
    return std::unexpected(base::os_error(done.error(), "SIO_UDP_CONNRESET"));
  }
  return {};
}

std::expected<boost::asio::ip::udp::socket, base::Error> bind_ice_udp(boost::asio::any_io_executor executor,
                                                                      std::uint16_t port) {
  namespace ip = boost::asio::ip;
  // The executor is copied, not moved, because the IPv4 fallback below needs it again.
  auto socket = bind_dual_stack_udp(executor, port);
  if (!socket) {
    base::log::warn(kTarget, "dual-stack udp bind {} failed ({}); falling back to ipv4", port,
                    socket.error().message());
    boost::system::error_code ec;
    ip::udp::socket v4(executor);
    v4.open(ip::udp::v4(), ec);
    // ec chains the fallback's steps: each runs only while all steps before it succeeded, and the
    // first error is the one reported.
    if (!ec) {
      if (auto inherit = platform::set_no_inherit(v4.native_handle()); !inherit) ec = inherit.error();
    }
    if (!ec) v4.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
    if (ec) return std::unexpected(base::os_error(to_std(ec), fmt::format("bind ice udp {}", port)));
    // From here socket holds a value on both paths, so the dereferences below are valid.
    socket = std::move(v4);
  }
  if (auto off = disable_udp_connreset(*socket); !off) return std::unexpected(off.error());
  return std::move(*socket);
}

}  // namespace velto::rtc::net
