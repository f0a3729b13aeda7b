/*
 * Binds real UDP sockets on the local machine to check the ICE socket helpers. These are the
 * dual-stack bind on an ephemeral port, the error text and the single fallback warning when the
 * port is taken, and the switch that turns off connection-reset reports on a UDP socket.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "rtc/net/udp_bind.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::rtc::net {
namespace {

using boost::asio::ip::udp;

// Port 0 lets the kernel pick a free port, so the bound port must be non-zero. The socket must be
// bound to the unspecified IPv6 address with v6_only off, which makes it dual-stack, and must be
// non-blocking and close-on-exec.
TEST(UdpBind, IceSocketIsDualStackOnAnEphemeralPort) {
  boost::asio::io_context io;
  auto socket = bind_ice_udp(io.get_executor(), 0);
  ASSERT_TRUE(socket) << socket.error().message();
  const auto local = socket->local_endpoint();
  EXPECT_TRUE(local.address().is_v6());
  EXPECT_TRUE(local.address().is_unspecified());
  EXPECT_NE(local.port(), 0);
  boost::asio::ip::v6_only v6_only;
  socket->get_option(v6_only);
  EXPECT_FALSE(v6_only.value());
  EXPECT_TRUE(socket->non_blocking());
  EXPECT_TRUE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC);
}

// The first bind occupies a port; both later binds on that same port must then fail, each with its
// own context prefix in the error message.
TEST(UdpBind, BusyPortFailsWithItsContexts) {
  boost::asio::io_context io;
  auto first = bind_ice_udp(io.get_executor(), 0);
  ASSERT_TRUE(first);
  const auto port = first->local_endpoint().port();

  auto dual = bind_dual_stack_udp(io.get_executor(), port);
  ASSERT_FALSE(dual);
  EXPECT_EQ(dual.error().message(), fmt::format("bind :: {}: Address already in use", port));

  // The dual-stack socket also holds the IPv4 port, so the fallback fails too.
  test::LogCapture logs("velto_rtc::transport=warn");
  // The ICE bind tries dual-stack first. On failure it logs exactly one warning quoting the inner
  // error, then falls back to IPv4 and reports the failure under its own prefix.
  auto ice = bind_ice_udp(io.get_executor(), port);
  ASSERT_FALSE(ice);
  EXPECT_EQ(ice.error().message(), fmt::format("bind ice udp {}: Address already in use", port));
  EXPECT_EQ(logs.count(fmt::format("dual-stack udp bind {} failed (bind :: {}: Address already in use); falling "
                                   "back to ipv4",
                                   port, port)),
            1u);
}

// The call succeeds on a real UDP socket. On a handle of the wrong socket type it returns an error
// whose text carries the option name and the system reason.
TEST(UdpBind, ConnResetSwitchNeedsAUdpSocket) {
  boost::asio::io_context io;
  udp::socket socket(io, udp::endpoint(udp::v4(), 0));
  EXPECT_TRUE(disable_udp_connreset(socket));
  // A stream socket's handle where a datagram socket belongs.
  udp::socket wrong(io, udp::v4(), ::socket(AF_INET, SOCK_STREAM, 0));
  auto failed = disable_udp_connreset(wrong);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "SIO_UDP_CONNRESET: Protocol wrong type for socket");
}

}  // namespace
}  // namespace velto::rtc::net
