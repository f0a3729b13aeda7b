/*
 * Talks NAT-PMP to the default gateway over one connected UDP socket. create() finds the gateway
 * through libnatpmp, and connect() opens and connects the socket. Each send_* call stores its
 * request in pending_ and sends it; read_response() must follow, since it takes the expected reply
 * opcode from pending_ and resends the request on a doubling schedule until a matching reply
 * arrives or the deadline passes.
 */
#include "rtc/net/natpmp/client.hpp"

#include <array>

#include <arpa/inet.h>
#include <natpmp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rtc/net/udp_deadline.hpp"

namespace velto::rtc::net::natpmp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::expected<Ipv4, base::Error> default_gateway() {
  // initnatpmp finds the gateway the way each system allows; its socket is
  // only opened and connected (nothing is sent) and closed again at once.
  natpmp_t state{};
  // Zero for both flags forces no gateway, so libnatpmp looks it up itself.
  const int rc = initnatpmp(&state, 0, 0);
  if (rc < 0) {
    return std::unexpected(base::Error(rc == NATPMP_ERR_CANNOTGETGATEWAY ? std::string("no default gateway")
                                                                         : "natpmp init " + std::to_string(rc)));
  }
  // libnatpmp keeps the gateway in network byte order; ntohl turns it into the host-order value
  // that Ipv4 is built from.
  const Ipv4 gateway(ntohl(state.gateway));
  closenatpmp(&state);
  return gateway;
}

std::expected<Client, base::Error> Client::create(asio::any_io_executor executor) {
  const auto gateway = default_gateway();
  if (!gateway) return std::unexpected(gateway.error());
  return connect(std::move(executor), *gateway);
}

std::expected<Client, base::Error> Client::connect(asio::any_io_executor executor, Ipv4 gateway, std::uint16_t port) {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // Connected, so the system drops datagrams from anyone but the gateway.
  if (!ec) socket.connect({gateway, port}, ec);
  if (ec) return std::unexpected(base::Error("natpmp socket: " + ec.message()));
  return Client(std::move(socket), gateway);
}

asio::awaitable<std::expected<void, base::Error>> Client::send_pending() {
  auto [ec, n] = co_await socket_.async_send(asio::buffer(pending_), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::Error("natpmp send: " + ec.message()));
  co_return std::expected<void, base::Error>{};
}

asio::awaitable<std::expected<void, base::Error>> Client::send_public_address_request() {
  const auto request = public_address_request();
  pending_.assign(request.begin(), request.end());
  co_return co_await send_pending();
}

asio::awaitable<std::expected<void, base::Error>> Client::send_map_request(std::uint16_t internal_port,
                                                                           std::uint16_t external_port,
                                                                           std::uint32_t lifetime_seconds) {
  const auto request = map_udp_request(internal_port, external_port, lifetime_seconds);
  pending_.assign(request.begin(), request.end());
  co_return co_await send_pending();
}

asio::awaitable<std::expected<Response, base::Error>> Client::read_response(Clock::time_point deadline) {
  if (pending_.size() < 2) co_return std::unexpected(base::Error("natpmp: no pending request"));
  // Byte 1 of the request is its opcode: a pending map request (opcode 1) expects 129, and a
  // public-address request expects 128.
  const auto expected_opcode = static_cast<std::uint8_t>(kResponseBit + std::to_integer<std::uint8_t>(pending_[1]));
  // Each resend schedules the next one a doubled interval later. With a 2 s deadline, the request
  // goes out at 0 ms and is resent at about 250, 750 and 1750 ms.
  auto resend_interval = std::chrono::milliseconds(250);
  auto resend_at = Clock::now() + resend_interval;
  std::array<std::byte, 64> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(base::Error("timeout"));
    if (now >= resend_at) {
      if (auto sent = co_await send_pending(); !sent) co_return std::unexpected(sent.error());
      resend_interval *= 2;
      resend_at = Clock::now() + resend_interval;
    }
    // Each wait ends at the deadline or the next resend, whichever is earlier, so timed_out only
    // means it is time to loop and check both.
    const auto n = co_await receive_until(socket_, asio::buffer(buffer), std::min(deadline, resend_at));
    if (!n) {
      if (n.error() == asio::error::timed_out) continue;
      // On a connected socket an ICMP port-unreachable shows as a refused
      // connection: the gateway does not speak NAT-PMP.
      co_return std::unexpected(base::Error("natpmp receive: " + n.error().message()));
    }
    auto response = parse_response(std::span<const std::byte>(buffer.data(), *n));
    // Unparsable datagrams and replies with another opcode are skipped, and the wait goes on with
    // the same deadline and resend schedule.
    if (response && response->opcode == expected_opcode) co_return *response;
  }
}

}  // namespace velto::rtc::net::natpmp
