// STUN probing from behind a home router: coturn on the test's own
// "internet", a masquerading router in between, and the program's built-in
// server names pointed at coturn by the lan host's own hosts file. Each test
// runs its body in a copy of this program inside the lan namespace.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deployment.hpp"
#include "rtc/nat_state.hpp"
#include "rtc/net/srflx_probe.hpp"
#include "rtc/net/udp_bind.hpp"
#include "rtc/session_open.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/run_awaitable.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::rtc::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::make_address;
using asio::ip::udp;
using test::RouterNet;
using test::run_in_lan;
using Clock = std::chrono::steady_clock;

Ipv4 ip(const char* text) { return asio::ip::make_address_v4(text); }

// cf and goog1 on one server address, goog on the other; twilio's name is
// nowhere to be found.
const std::string kHosts = fmt::format("{0} stun.cloudflare.com\n{1} stun.l.google.com\n{0} stun1.l.google.com\n",
                                       RouterNet::kStunIp1, RouterNet::kStunIp2);

// The built-in servers' names, on the port coturn serves.
std::vector<std::string> server_urls() {
  std::vector<std::string> urls;
  for (const auto& s : core::deployment::kStunServers)
    urls.push_back(fmt::format("stun:{}:{}", s.host, RouterNet::kStunPort));
  return urls;
}

// The shared socket as a live session has it, the stack's mux not yet reading.
struct Session {
  explicit Session(asio::any_io_executor executor) : executor(std::move(executor)) {
    auto bound = bind_ice_udp(this->executor, 0);
    if (!bound) throw std::runtime_error(bound.error().message());
    socket = std::make_shared<udp::socket>(std::move(*bound));
    port = socket->local_endpoint().port();
  }
  ~Session() {
    if (mux) mux->close();
  }
  // The session's transport state once the first probe is done; from now on
  // the stack's mux reads the socket.
  NatState start_serving() {
    auto opened = open_session_mux(socket, {});
    mux = opened.udp_mux;
    return NatState(opened.mux_socket, mux, nullptr, port, Clock::now());
  }

  asio::any_io_executor executor;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<webrtc::ice::UdpMux> mux;
  std::uint16_t port = 0;
};

StunServerResult from_router(std::string_view label, std::uint16_t port, const char* server) {
  return {.mapped = Endpoint4{ip(RouterNet::kRouterWanIp), port},
          .label = label,
          .error = std::nullopt,
          .server_ip = make_address(server)};
}

const StunServerResult kTwilioUnresolved{
    .mapped = std::nullopt, .label = "twilio", .error = "dns", .server_ip = std::nullopt};

TEST(DiscoverSrflx, PlainMasqueradeIsEndpointIndependent) {
  const auto lan = run_in_lan({.lan_default_route = true, .random_masquerade = false, .lan_hosts = kHosts},
                              [](RouterNet& n) { n.start_stun(); });
  LAN_COPY_ONLY(lan);
  asio::thread_pool pool(1);
  test::run_awaitable([&]() -> asio::awaitable<void> {
    Session session(co_await asio::this_coro::executor);
    const auto p = session.port;
    const StunProbeConfig config(pool.get_executor(), server_urls());
    const auto probe = co_await discover_srflx(nullptr, session.socket, p, 3, config);

    // The router keeps the port towards every server.
    const std::vector<StunServerResult> want = {from_router("cf", p, RouterNet::kStunIp1),
                                                from_router("goog", p, RouterNet::kStunIp2),
                                                from_router("goog1", p, RouterNet::kStunIp1), kTwilioUnresolved};
    EXPECT_EQ(probe.servers, want);
    EXPECT_EQ(probe.mapping_class, MappingClass::Eim);
    const PublicAddr public_addr{
        .label = "stun", .endpoint = {ip(RouterNet::kRouterWanIp), p}, .mapping_class = MappingClass::Eim};
    EXPECT_EQ(probe.chosen, public_addr);

    auto nat = session.start_serving();
    nat.update(std::unexpected(MapMiss::Miss), probe, Clock::now());
    EXPECT_EQ(nat.summary(local_ipv4()),
              fmt::format("udp={0} stun=198.18.0.1:{0} map=eim probe=q4r3a3 lan=192.168.77.2 igd=miss "
                          "maps=198.18.0.1:{0}@cf/198.18.0.2,198.18.0.1:{0}@goog/198.18.0.3,"
                          "198.18.0.1:{0}@goog1/198.18.0.2,-@twilio!dns",
                          p));
    std::vector<std::string> candidates;
    for (const auto& c : mux_srflx_candidates(nat, local_ipv4())) candidates.push_back(c.candidate);
    EXPECT_EQ(candidates,
              (std::vector<std::string>{fmt::format(
                  "candidate:muxsrflx 1 udp 1694498815 198.18.0.1 {0} typ srflx raddr 192.168.77.2 rport {0}", p)}));

    // A refresh while the stack's mux reads the socket: the answers come
    // through the probe table and the table is empty again afterwards.
    const auto refreshed = co_await discover_srflx(nat.probes, nat.socket, p, 2, config);
    EXPECT_EQ(refreshed.servers, want);
    EXPECT_EQ(refreshed.chosen, public_addr);
    EXPECT_TRUE(nat.probes->transaction_ids.empty() && nat.probes->results.empty());
  }());
}

TEST(DiscoverSrflx, RandomMasqueradeIsEndpointDependent) {
  const auto lan = run_in_lan({.lan_default_route = true, .random_masquerade = true, .lan_hosts = kHosts},
                              [](RouterNet& n) { n.start_stun(); });
  LAN_COPY_ONLY(lan);
  asio::thread_pool pool(1);
  const test::LogCapture log;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    Session session(co_await asio::this_coro::executor);
    const auto p = session.port;
    const auto probe =
        co_await discover_srflx(nullptr, session.socket, p, 3, StunProbeConfig(pool.get_executor(), server_urls()));

    if (probe.servers.size() != 4 || !probe.servers[0].mapped || !probe.servers[1].mapped) {
      ADD_FAILURE() << maps_summary(probe.servers);
      co_return;
    }
    const auto x = probe.servers[0].mapped->port;
    const auto y = probe.servers[1].mapped->port;
    EXPECT_NE(x, y);
    // goog1 went to cf's server address: the same mapping.
    EXPECT_EQ(probe.servers, (std::vector<StunServerResult>{
                                 from_router("cf", x, RouterNet::kStunIp1), from_router("goog", y, RouterNet::kStunIp2),
                                 from_router("goog1", x, RouterNet::kStunIp1), kTwilioUnresolved}));
    EXPECT_EQ(probe.mapping_class, MappingClass::Edm);
    EXPECT_FALSE(probe.chosen);
    // One more round after the first endpoint-dependent one, not two.
    EXPECT_EQ(log.count("stun map=edm mux="), 2u);

    auto nat = session.start_serving();
    nat.update(std::unexpected(MapMiss::Miss), probe, Clock::now());
    EXPECT_EQ(nat.summary(local_ipv4()),
              fmt::format("udp={} srflx=no map=edm probe=q4r3a3 nat=miss drop=edm lan=192.168.77.2 "
                          "igd=miss maps=198.18.0.1:{}@cf/198.18.0.2,198.18.0.1:{}@goog/198.18.0.3,"
                          "198.18.0.1:{}@goog1/198.18.0.2,-@twilio!dns",
                          p, x, y, x));
    // Without a public address the viewers still get every distinct mapping.
    std::vector<std::string> candidates;
    for (const auto& c : mux_srflx_candidates(nat, local_ipv4())) candidates.push_back(c.candidate);
    EXPECT_EQ(
        candidates,
        (std::vector<std::string>{
            fmt::format("candidate:muxsrflx2 1 udp 1694498813 198.18.0.1 {} typ srflx raddr 192.168.77.2 rport {}", x,
                        p),
            fmt::format("candidate:muxsrflx3 1 udp 1694498812 198.18.0.1 {} typ srflx raddr 192.168.77.2 rport {}", y,
                        p)}));
  }());
}

// The start of a live session: the router mapping and the STUN probe at
// once on the fresh socket, then the state both make.
TEST(DiscoverSrflx, JoinedWithTheRouterMapping) {
  const auto lan = run_in_lan({.lan_default_route = true, .random_masquerade = false, .lan_hosts = kHosts},
                              [](RouterNet& n) { n.start_miniupnpd(); });
  LAN_COPY_ONLY(lan);
  asio::thread_pool pool(1);
  test::run_awaitable([&]() -> asio::awaitable<void> {
    Session session(co_await asio::this_coro::executor);
    const auto p = session.port;
    auto [mapping, probe] =
        co_await (map_port(3, p, look_up_host_network()) &&
                  discover_srflx(nullptr, session.socket, p, 3, StunProbeConfig(pool.get_executor(), server_urls())));
    if (!mapping) {
      ADD_FAILURE() << map_result_label(mapping);
      co_return;
    }
    EXPECT_EQ(mapping->external.port, p);
    for (const auto& s : probe.servers) {
      if (s.label != "twilio") {
        EXPECT_EQ(s.mapped, (Endpoint4{ip(RouterNet::kRouterWanIp), p})) << s.label;
      }
    }

    auto nat = session.start_serving();
    nat.update(mapping, probe, Clock::now());
    EXPECT_EQ(nat.summary(local_ipv4()),
              fmt::format("udp={0} upnp=198.18.0.1:{0} map=eim probe=q4r3a3 lan=192.168.77.2 "
                          "igd=upnp:198.18.0.1:{0} {1}",
                          p, maps_summary(probe.servers)));
    // STUN saw the mapping's own endpoint: one candidate.
    std::vector<std::string> candidates;
    for (const auto& c : mux_srflx_candidates(nat, local_ipv4())) candidates.push_back(c.candidate);
    EXPECT_EQ(candidates,
              (std::vector<std::string>{fmt::format(
                  "candidate:muxsrflx 1 udp 1694498815 198.18.0.1 {0} typ srflx raddr 192.168.77.2 rport {0}", p)}));
    co_await remove_port_mapping(*mapping);
  }());
}

// A name server on the lan's loopback that keeps every query until told to
// answer it (as a name that does not exist).
class SlowNameServer {
 public:
  explicit SlowNameServer(asio::any_io_executor executor)
      : socket_(executor, udp::endpoint(make_address("127.0.0.1"), 53)) {
    receive();
  }
  std::size_t queries() const { return held_.size(); }
  void answer_all() {
    for (auto& [query, from] : held_) {
      query[2] = static_cast<char>(query[2] | 0x80);  // a response
      query[3] = static_cast<char>(0x83);             // recursion available, NXDOMAIN
      socket_.send_to(asio::buffer(query), from);
    }
    held_.clear();
  }
  void close() { socket_.close(); }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      if (n >= 12) held_.emplace_back(std::string(buffer_.data(), n), from_);
      receive();
    });
  }

  udp::socket socket_;
  std::array<char, 512> buffer_{};
  udp::endpoint from_;
  std::vector<std::pair<std::string, udp::endpoint>> held_;
};

TEST(ProbeSrflx, NameLookupsFailFastOrWithinTheirLimit) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  asio::thread_pool pool(1);
  const test::LogCapture log;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Session session(ex);
    const auto p = session.port;

    // Nothing answers on the name server's port: every lookup is refused at
    // once, and each round is retried up to the limit.
    const std::vector<std::string> names = {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302",
                                            "stun:stun1.l.google.com:19302", "stun:global.stun.twilio.com:3478"};
    auto start = Clock::now();
    const auto probe =
        co_await discover_srflx(nullptr, session.socket, p, 3, StunProbeConfig(pool.get_executor(), names));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // the name server's own time-out is 20 s
    EXPECT_EQ(maps_summary(probe.servers), "maps=-@cf!dns,-@goog!dns,-@goog1!dns,-@twilio!dns");
    EXPECT_EQ(probe.queried, 4);
    EXPECT_EQ(probe.sent, 0);
    EXPECT_EQ(probe.answered, 0);
    EXPECT_EQ(log.count("stun map=unknown mux="), 3u);
    EXPECT_EQ(log.count("stun stun.cloudflare.com resolve failed"), 3u);

    // A name server that does not answer: the round stops waiting for it
    // after the lookup limit, long before the resolver itself gives up.
    SlowNameServer dns(ex);
    StunProbeConfig config(pool.get_executor(), {"stun:slow.test:3478"});
    config.lookup_limit = std::chrono::milliseconds(300);
    start = Clock::now();
    const auto slow = co_await probe_srflx(nullptr, session.socket, p, config);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(maps_summary(slow.servers), "maps=-@stun!dns");
    EXPECT_GE(dns.queries(), 1u);
    // Let the lookup still running on the pool end.
    dns.answer_all();
    dns.close();
  }());
  pool.join();
}

}  // namespace
}  // namespace velto::rtc::net
