/*
 * Tests MuxSocket, which reads the dual-stack ICE socket in front of the stack. Answers to armed
 * STUN probes are recorded in a shared ProbeTable and withheld, but only when they come from the
 * armed server; every other datagram reaches recv_from. The fixture binds the socket with
 * bind_ice_udp, wraps it in a MuxSocket sharing the test's ProbeTable, and sends from an IPv4
 * loopback peer. receive() drives one recv_from coroutine on the same io_context. The free tests
 * cover destination mapping, transient error classes, probe slot bookkeeping and mapped-address
 * parsing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rtc/net/mux_socket.hpp"
#include "rtc/net/udp_bind.hpp"
#include "tests/support/fixture.hpp"
#include "tests/webrtc/loopback.hpp"

namespace velto::rtc::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using webrtc::net::Endpoint;
using namespace std::chrono_literals;

// With no mapped endpoint the answer carries no XOR-MAPPED-ADDRESS, which ParseMappedAddress uses
// as a reject case.
std::vector<std::byte> binding_success(const StunTransactionId& id, std::optional<Endpoint> mapped) {
  webrtc::stun::Message m(webrtc::stun::kBindingSuccess, id);
  if (mapped) m.add_xor_mapped_address(*mapped);
  return m.serialize(std::nullopt, true);
}

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  // std::byte(v) keeps only the low 8 bits of each value.
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

class MuxSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port.
    auto bound = bind_ice_udp(io.get_executor(), 0);
    ASSERT_TRUE(bound) << bound.error().message();
    socket = std::make_shared<udp::socket>(std::move(*bound));
    mux_socket = std::make_shared<MuxSocket>(socket, probes);
    peer.open(udp::v4());
    peer.bind({make_address("127.0.0.1"), 0});
    // The target is IPv4 loopback with the socket's port, so the peer reaches the IPv6 socket
    // through IPv4 mapping.
    target = Endpoint(make_address("127.0.0.1"), socket->local_endpoint().port());
  }

  void send_from_peer(const std::vector<std::byte>& d) {
    peer.send_to(boost::asio::buffer(d.data(), d.size()), target);
  }

  // One datagram as the stack would get it.
  std::expected<webrtc::net::Received, webrtc::net::IoError> receive() {
    // got stays empty if run_until gives up; value_or then yields timed_out, so the caller fails
    // instead of reading nothing.
    std::optional<std::expected<webrtc::net::Received, webrtc::net::IoError>> got;
    boost::asio::co_spawn(
        io, mux_socket->recv_from(buffer),
        [&](std::exception_ptr, std::expected<webrtc::net::Received, webrtc::net::IoError> r) { got = r; });
    EXPECT_TRUE(test::run_until(io, [&] { return got.has_value(); }));
    return got.value_or(std::unexpected(boost::asio::error::timed_out));
  }

  boost::asio::io_context io;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<ProbeTable> probes = std::make_shared<ProbeTable>();
  std::shared_ptr<MuxSocket> mux_socket;
  udp::socket peer{io};
  Endpoint target;
  std::array<std::byte, 1500> buffer{};
};

// Six datagrams go out: a forged answer from another port, two answers to the armed id, an answer
// carrying an IPv6 mapping, an unknown id, and a 19-byte datagram one byte short of a STUN header.
// Only the last two may reach the stack, in that order.
TEST_F(MuxSocketTest, TakesArmedProbeAnswersOutOfTheStream) {
  const auto armed = webrtc::stun::random_transaction_id();
  const auto ipv6_only = webrtc::stun::random_transaction_id();
  const std::array probes_sent{ArmedProbe{armed, peer.local_endpoint()}, ArmedProbe{ipv6_only, peer.local_endpoint()}};
  MuxSocket::arm_probes(*probes, probes_sent);
  const auto answers = probes->answers.version();

  const Endpoint a(make_address("198.51.100.7"), 40000);
  const Endpoint b(make_address("198.51.100.8"), 40001);
  // An answer with the right id from another address is not the server's.
  udp::socket stranger(io, udp::endpoint(make_address("127.0.0.1"), 0));
  const auto forged = binding_success(armed, Endpoint(make_address("192.0.3.66"), 666));
  stranger.send_to(boost::asio::buffer(forged.data(), forged.size()), target);
  send_from_peer(binding_success(armed, a));
  send_from_peer(binding_success(armed, b));  // the first answer wins
  send_from_peer(binding_success(ipv6_only, Endpoint(make_address("2001:db8::1"), 3478)));
  const auto unknown = binding_success(webrtc::stun::random_transaction_id(), a);
  send_from_peer(unknown);
  std::vector<std::byte> short_one = bytes_of({0x01, 0x01});
  // resize pads the two given bytes with zeros up to 19.
  short_one.resize(19);
  send_from_peer(short_one);

  // The armed answers and the forged one never reach the stack.
  auto first = receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + first->size), unknown);
  EXPECT_EQ(first->source, peer.local_endpoint());  // plain IPv4, not ::ffff:127.0.0.1
  EXPECT_TRUE(socket->local_endpoint().address().is_v6());
  auto second = receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 19u);

  // Three answers came from the armed server and are counted; the forged one is not.
  EXPECT_EQ(probes->answers.version(), answers + 3);
  ASSERT_EQ(probes->results.size(), 2u);
  EXPECT_EQ(probes->results[0], (Endpoint4{a.address().to_v4(), 40000}));
  // The IPv6 mapping cannot be stored as an Endpoint4, so the second slot stays empty.
  EXPECT_FALSE(probes->results[1]);
}

TEST_F(MuxSocketTest, NativeIpv6SourcesKeepTheirAddress) {
  udp::socket v6(io);
  boost::system::error_code ec;
  v6.open(udp::v6(), ec);
  if (!ec) v6.bind({make_address("::1"), 0}, ec);
  // Hosts without IPv6 loopback skip this test rather than fail it.
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  const auto d = bytes_of({0x80, 0x60, 0, 1});
  v6.send_to(boost::asio::buffer(d.data(), d.size()), Endpoint(make_address("::1"), target.port()));
  auto got = receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, v6.local_endpoint());
}

TEST_F(MuxSocketTest, AddressesAndSends) {
  const auto port = socket->local_endpoint().port();
  // local_addr reports the IPv4 any address with the port, even though the socket underneath is
  // IPv6.
  EXPECT_EQ(mux_socket->local_addr(), Endpoint(make_address("0.0.0.0"), port));

  // An IPv4 destination on the dual-stack socket goes out as ::ffff:a.b.c.d.
  const auto d = bytes_of({0x16, 0xfe, 0xfd});
  std::optional<std::expected<std::size_t, webrtc::net::IoError>> sent;
  boost::asio::co_spawn(io, mux_socket->send_to(d, peer.local_endpoint()),
                        [&](std::exception_ptr, std::expected<std::size_t, webrtc::net::IoError> r) { sent = r; });
  ASSERT_TRUE(test::run_until(io, [&] { return sent.has_value(); }));
  ASSERT_TRUE(*sent);
  std::array<std::byte, 16> in{};
  Endpoint from;
  // The send has already completed, so this blocking receive finds the 3 bytes waiting.
  EXPECT_EQ(peer.receive_from(boost::asio::buffer(in), from), 3u);
  EXPECT_EQ(from.port(), port);
}

// Only an IPv6 local address with an IPv4 destination is rewritten, to ::ffff:a.b.c.d; every other
// pairing, including an unknown local address, keeps the destination as given.
TEST(MuxSocket, DestinationMapping) {
  const Endpoint v4_dest(make_address("203.0.113.5"), 3478);
  const Endpoint v6_local(make_address("::"), 50000);
  const Endpoint v4_local(make_address("0.0.0.0"), 50000);
  EXPECT_EQ(map_destination(v6_local, v4_dest), Endpoint(make_address("::ffff:203.0.113.5"), 3478));
  EXPECT_EQ(map_destination(v4_local, v4_dest), v4_dest);
  EXPECT_EQ(map_destination(std::nullopt, v4_dest), v4_dest);
  const Endpoint v6_dest(make_address("2001:db8::1"), 3478);
  EXPECT_EQ(map_destination(v6_local, v6_dest), v6_dest);
  EXPECT_EQ(map_destination(v4_local, v6_dest), v6_dest);
}

TEST(MuxSocket, TransientReceiveErrors) {
  namespace e = boost::asio::error;
  for (auto ec : {webrtc::net::IoError(e::connection_reset), webrtc::net::IoError(e::connection_refused),
                  webrtc::net::IoError(e::network_reset), webrtc::net::IoError(e::message_size),
                  webrtc::net::IoError(10054, boost::system::system_category()),
                  webrtc::net::IoError(10040, boost::system::system_category())}) {
    EXPECT_TRUE(is_transient_recv_error(ec)) << ec.message();
  }
  // These codes must be classified as not transient.
  for (auto ec : {webrtc::net::IoError(e::operation_aborted), webrtc::net::IoError(e::bad_descriptor),
                  webrtc::net::IoError(e::no_buffer_space)}) {
    EXPECT_FALSE(is_transient_recv_error(ec)) << ec.message();
  }
}

TEST(MuxSocket, ArmAndDisarmKeepSlotsPaired) {
  ProbeTable table;
  std::array<ArmedProbe, 3> armed;
  for (std::uint16_t i = 0; i < armed.size(); ++i) {
    armed[i].id = webrtc::stun::random_transaction_id();
    // Kept in plain IPv4 form, as answers are compared.
    armed[i].server = Endpoint(make_address(fmt::format("::ffff:198.18.0.{}", i + 2)), 3478);
  }
  MuxSocket::arm_probes(table, armed);
  EXPECT_EQ(table.servers[0], Endpoint(make_address("198.18.0.2"), 3478));
  // Sets a result on the last slot so its movement can be tracked through the disarm.
  table.results[2] = Endpoint4{make_address("203.0.113.1").to_v4(), 1};
  // Removing the middle probe shifts the later slot down, keeping id, server and result at the
  // same index; disarming an unknown id changes nothing.
  MuxSocket::disarm_probe(table, armed[1].id);
  MuxSocket::disarm_probe(table, webrtc::stun::random_transaction_id());
  ASSERT_EQ(table.transaction_ids.size(), 2u);
  EXPECT_EQ(table.transaction_ids[1], armed[2].id);
  EXPECT_EQ(table.servers[1], Endpoint(make_address("198.18.0.4"), 3478));
  EXPECT_EQ(table.results[1], (Endpoint4{make_address("203.0.113.1").to_v4(), 1}));
  // Arming an empty list clears all three parallel vectors.
  MuxSocket::arm_probes(table, {});
  EXPECT_TRUE(table.transaction_ids.empty() && table.servers.empty() && table.results.empty());
}

TEST(MuxSocket, ParseMappedAddress) {
  EXPECT_EQ(parse_stun_mapped_addr(test::read_fixture("stun/rfc5769_response_ipv4.bin", 80)),
            (Endpoint4{make_address("192.0.2.1").to_v4(), 32853}));
  EXPECT_FALSE(parse_stun_mapped_addr(test::read_fixture("stun/rfc5769_response_ipv6.bin", 92)));
  EXPECT_FALSE(parse_stun_mapped_addr(test::read_fixture("stun/rfc5769_request.bin", 108)));
  auto cut = test::read_fixture("stun/rfc5769_response_ipv4.bin", 80);
  cut.resize(40);
  EXPECT_FALSE(parse_stun_mapped_addr(cut));
  EXPECT_FALSE(parse_stun_mapped_addr(binding_success(webrtc::stun::random_transaction_id(), std::nullopt)));
}

}  // namespace
}  // namespace velto::rtc::net
