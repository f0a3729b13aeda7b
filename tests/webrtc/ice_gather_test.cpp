// Gathering against a real STUN server (coturn) on loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/coturn.hpp"
#include "tests/webrtc/loopback.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/candidate.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::webrtc::ice {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

TEST(IceGather, ServerReflexiveCandidateThroughTheMux) {
  const test::Coturn coturn({"127.0.0.2"});
  const auto port = coturn.port();

  boost::asio::io_context io;
  auto mux = UdpMux::create(io.get_executor(), test::AsioUdpConn::bind_loopback(io));
  IceAgentConfig config;
  // The socket is on 127.0.0.1, the table names another address: the server
  // then sees a source that is not a host candidate.
  config.interfaces =
      std::make_shared<net::StaticInterfaces>(std::vector<net::NetworkInterface>{{"lo", make_address("127.0.0.5")}});
  // Accepts every address, so the loopback entry of the interface table is not filtered out.
  config.ip_filter = [](const net::IpAddress&) { return true; };
  // All four URLs together yield a single server-reflexive candidate, as the count of two below
  // requires; 99999 lies beyond the 16-bit port range.
  config.stun_urls = {fmt::format("stun:127.0.0.2:{}", port), fmt::format("turn:127.0.0.2:{}", port),
                      "stun:127.0.0.2:99999", "stun:127.0.0.3:9"};
  // Keeps the time spent on the server that never answers short, well inside run_until's limit.
  config.timings.gather_rto = 100ms;  // the server on 127.0.0.3 never answers
  auto agent = IceAgent::create(mux, config);
  ASSERT_TRUE(agent);
  std::vector<Candidate> candidates;
  bool done = false;
  (*agent)->on_local_candidate([&](std::optional<IceCandidateInit> c) {
    // An empty optional marks the end of gathering; only then may the test stop driving the loop.
    if (!c) {
      done = true;
      return;
    }
    auto parsed = Candidate::parse(c->candidate);
    ASSERT_TRUE(parsed) << c->candidate;
    candidates.push_back(*parsed);
  });
  (*agent)->gather();
  ASSERT_TRUE(test::run_until(io, [&] { return done; }));

  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].type, CandidateType::Host);
  EXPECT_EQ(candidates[0].address, "127.0.0.5");
  const auto& srflx = candidates[1];
  EXPECT_EQ(srflx.type, CandidateType::ServerReflexive);
  EXPECT_EQ(srflx.address, "127.0.0.1");
  EXPECT_EQ(srflx.port, mux->port());
  EXPECT_EQ(srflx.related_address, "127.0.0.5");
  EXPECT_EQ(srflx.related_port, mux->port());
  EXPECT_EQ(srflx.priority, 1694498815u);
  // Although both candidates come from the same socket, the reflexive one gets a foundation of its
  // own.
  EXPECT_NE(srflx.foundation, candidates[0].foundation);
  // No datagram that reached the mux while gathering was counted as dropped.
  EXPECT_EQ(mux->counters().dropped, 0u);

  (*agent)->close();
  mux->close();
  // run_until may have left the context stopped; restart lets whatever the two close() calls left
  // pending run for a short slice before io and the mux are destroyed.
  io.restart();
  io.run_for(50ms);
}

}  // namespace
}  // namespace velto::webrtc::ice
