// The engine's arrangement end to end: the shared socket bound as for a live
// session, the probe table in front of the stack's mux, ICE agents of
// several viewers on it, and a STUN probe answered while they check.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "rtc/net/address.hpp"
#include "rtc/session_open.hpp"
#include "tests/webrtc/loopback.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::rtc::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using webrtc::ice::IceAgent;
using webrtc::ice::IceConnectionState;
using webrtc::ice::IceRole;

struct Session {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<ProbeTable> probes;
  std::shared_ptr<webrtc::ice::UdpMux> mux;
};

Session open_session(boost::asio::io_context& io) {
  auto opened = open_session_socket(io.get_executor(), 0, {});
  EXPECT_TRUE(opened);
  return {opened->socket(), opened->probes(), opened->udp_mux};
}

webrtc::ice::IceAgentConfig config(IceRole role) {
  webrtc::ice::IceAgentConfig c;
  c.role = role;
  c.interfaces = std::make_shared<webrtc::net::StaticInterfaces>(std::vector<webrtc::net::NetworkInterface>{
      {"Loopback", make_address("127.0.0.1")}, {"vEthernet (WSL)", make_address("172.20.0.1")}});
  c.interface_filter = is_usable_interface;
  // The program's own filter would drop loopback: these tests have nothing else.
  c.ip_filter = [](const webrtc::net::IpAddress& a) { return a.is_loopback() || usable_ip(a); };
  return c;
}

TEST(IceOnMuxSocket, ViewersConnectWhileAProbeIsAnswered) {
  boost::asio::io_context io;
  auto host = open_session(io);
  constexpr int kViewers = 2;
  std::vector<Session> viewer_sessions;
  std::vector<std::shared_ptr<IceAgent>> hosts, viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewer_sessions.push_back(open_session(io));
    hosts.push_back(*IceAgent::create(host.mux, config(IceRole::Controlling)));
    viewers.push_back(*IceAgent::create(viewer_sessions.back().mux, config(IceRole::Controlled)));
    auto& h = hosts.back();
    auto& v = viewers.back();
    ASSERT_TRUE(h->set_remote_credentials(v->local_credentials()));
    ASSERT_TRUE(v->set_remote_credentials(h->local_credentials()));
    auto forward_to = [](std::weak_ptr<IceAgent> to) {
      return [to](std::optional<webrtc::ice::IceCandidateInit> c) {
        auto agent = to.lock();
        if (c && agent) {
          EXPECT_TRUE(agent->add_remote_candidate(*c));
        }
      };
    };
    h->on_local_candidate(forward_to(v));
    v->on_local_candidate(forward_to(h));
  }
  // A probe in flight, as the reachability refresh arms it.
  const auto probe = webrtc::stun::random_transaction_id();
  udp::socket stun_server(io, udp::endpoint(make_address("127.0.0.1"), 0));
  const std::array armed{ArmedProbe{probe, stun_server.local_endpoint()}};
  MuxSocket::arm_probes(*host.probes, armed);
  for (int i = 0; i < kViewers; ++i) {
    hosts[i]->gather();
    viewers[i]->gather();
  }
  webrtc::stun::Message answer(webrtc::stun::kBindingSuccess, probe);
  answer.add_xor_mapped_address(webrtc::net::Endpoint(make_address("203.0.113.9"), 40000));
  const auto bytes = answer.serialize(std::nullopt, true);
  stun_server.send_to(boost::asio::buffer(bytes.data(), bytes.size()),
                      udp::endpoint(make_address("127.0.0.1"), host.socket->local_endpoint().port()));

  ASSERT_TRUE(test::run_until(io, [&] {
    for (int i = 0; i < kViewers; ++i) {
      if (hosts[i]->state() != IceConnectionState::Connected || viewers[i]->state() != IceConnectionState::Connected)
        return false;
    }
    return true;
  }));
  EXPECT_EQ(host.probes->results[0], (Endpoint4{make_address("203.0.113.9").to_v4(), 40000}));
  // The probe answer never reached the stack; nothing was dropped there.
  EXPECT_EQ(host.mux->counters().dropped, 0u);
  // The IPv4 peers were reached through the dual-stack socket.
  EXPECT_TRUE(host.mux->ipv6());
  EXPECT_EQ(hosts[0]->selected_remote()->address(), make_address("127.0.0.1"));

  for (auto& s : viewer_sessions) s.mux->close();
  host.mux->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace velto::rtc::net
