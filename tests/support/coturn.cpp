/*
 * Runs coturn as a STUN-only server on loopback and checks that it is reachable. The constructor
 * picks a UDP port with a probe socket, then starts turnserver with its pid file, user database
 * and log in a temporary directory. It then calls stun_answers for each listening address and, if
 * one stays silent, throws with the log's contents.
 */
#include "tests/support/coturn.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velto::test {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

bool stun_answers(const std::string& address, unsigned short port, int attempts) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(make_address("127.0.0.1"), 0));
  const udp::endpoint server(make_address(address), port);
  // A Binding request: type 0x0001, no attributes, the magic cookie and a transaction id.
  const std::array<unsigned char, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 't', 'e',
                                                 's',  't',  '-',  'r',  'e',  'a',  'd',  'y',  '?', '!'};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    s.send_to(asio::buffer(request.data(), request.size()), server);
    std::array<std::byte, 1500> in{};
    bool got = false;
    // Any datagram counts as an answer; its content is not parsed.
    s.async_receive(asio::buffer(in), [&](boost::system::error_code ec, std::size_t) { got = !ec; });
    // A context whose run has returned must be restarted before it can run again.
    io.restart();
    io.run_for(100ms);
    if (got) return true;
    // Cancelling and then running the context lets the cancelled receive's handler finish before
    // `in` and `got`, which it holds by reference, leave scope.
    s.cancel();
    io.restart();
    io.run();
  }
  return false;
}

Coturn::Coturn(std::vector<std::string> addresses) {
  {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(make_address(addresses.at(0)), 0));
    // The probe is closed at the end of this block so that turnserver can bind the port; the port
    // was checked free only on the first address.
    port_ = probe.local_endpoint().port();
  }
  std::vector<std::string> argv = {"turnserver",
                                   "--stun-only",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--no-cli",
                                   "--no-auth",
                                   fmt::format("--listening-port={}", port_),
                                   "--log-file=stdout",
                                   fmt::format("--pidfile={}", (dir_ / "turnserver.pid").string()),
                                   fmt::format("--userdb={}", (dir_ / "turnserver.db").string())};
  for (const auto& a : addresses) argv.push_back("--listening-ip=" + a);
  ChildOptions options;
  options.output = dir_ / "turnserver.log";
  // dir_ is declared before process_, so the directory outlives turnserver, also when a throw
  // below destroys the members.
  process_ = std::make_unique<ChildProcess>(argv, options);
  for (const auto& a : addresses) {
    if (!stun_answers(a, port_)) {
      std::ifstream log(dir_ / "turnserver.log");
      std::ostringstream text;
      text << log.rdbuf();
      throw std::runtime_error(fmt::format("coturn does not answer on {}:{}: {}", a, port_, text.str()));
    }
  }
}

std::string Coturn::url(const std::string& address) const { return fmt::format("stun:{}:{}", address, port_); }

}  // namespace velto::test
