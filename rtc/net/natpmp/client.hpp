#pragma once
// A NAT-PMP client (RFC 6886) on the runtime: one UDP socket connected to
// the default gateway's port 5351, one request pending at a time, resent
// while it waits as the RFC asks (after 250 ms, then doubling).

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "rtc/net/natpmp/wire.hpp"

namespace velto::rtc::net::natpmp {

// The default gateway's IPv4 address, as libnatpmp finds it; an error text
// when there is none.
std::expected<Ipv4, base::Error> default_gateway();

class Client {
 public:
  // A client for the default gateway.
  static std::expected<Client, base::Error> create(boost::asio::any_io_executor executor);
  // A client for a given gateway address and port.
  static std::expected<Client, base::Error> connect(boost::asio::any_io_executor executor, Ipv4 gateway,
                                                    std::uint16_t port = kServerPort);

  Ipv4 gateway() const { return gateway_; }

  boost::asio::awaitable<std::expected<void, base::Error>> send_public_address_request();
  boost::asio::awaitable<std::expected<void, base::Error>> send_map_request(std::uint16_t internal_port,
                                                                            std::uint16_t external_port,
                                                                            std::uint32_t lifetime_seconds);

  // The gateway's response to the pending request, resending the request
  // while it waits; an error text on a receive error, or "timeout" at the
  // deadline. Datagrams that are not a response to the pending request are
  // skipped.
  boost::asio::awaitable<std::expected<Response, base::Error>> read_response(
      std::chrono::steady_clock::time_point deadline);

 private:
  Client(boost::asio::ip::udp::socket socket, Ipv4 gateway) : socket_(std::move(socket)), gateway_(gateway) {}
  boost::asio::awaitable<std::expected<void, base::Error>> send_pending();

  boost::asio::ip::udp::socket socket_;
  Ipv4 gateway_;
  std::vector<std::byte> pending_;  // the request awaiting its response
};

}  // namespace velto::rtc::net::natpmp
