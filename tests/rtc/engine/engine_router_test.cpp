// The start's port choice on a home network of namespaces: miniupnpd maps
// the port, coturn on the "internet" answers the probe. The test body runs
// inside the lan.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"

namespace velto::rtc::engine {
namespace {

using velto::test::RouterNet;
using velto::test::run_in_lan;

std::uint16_t session_port(test::EngineHarness& h) {
  return h.on_engine([](Engine& e) { return e.nat ? e.nat->udp_port : std::uint16_t{0}; });
}

void start(test::EngineHarness& h) {
  h.send(EngineCommand::Start{test::start_params("ws://127.0.0.1:1")});
  EXPECT_EQ(h.next_of<EngineEvent::Nat>(), EngineEvent::Nat{true});  // the router's public address
  h.next_of<EngineEvent::Starting>();
}

void stop(test::EngineHarness& h) {
  h.send(EngineCommand::Stop{});
  h.next_of<EngineEvent::Ended>();
}

TEST(EngineRouter, AMappedPortIsTriedFirstNextTimeAndABusyOneIsReplaced) {
  const auto lan = run_in_lan({}, [](RouterNet& n) { n.start_miniupnpd(); });
  LAN_COPY_ONLY(lan);
  velto::test::LogCapture logs;
  test::EngineHarness h([](EngineServices& s) {
    s.map_port = {};  // the real router mapping
    s.stun_urls = {fmt::format("stun:{}:{}", RouterNet::kStunIp1, RouterNet::kStunPort),
                   fmt::format("stun:{}:{}", RouterNet::kStunIp2, RouterNet::kStunPort)};
  });

  start(h);
  const auto first = session_port(h);
  ASSERT_NE(first, 0);
  EXPECT_FALSE(logs.contains("udp mux kept port"));
  stop(h);
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.kept_udp_port; }), first);

  start(h);
  EXPECT_EQ(session_port(h), first);
  EXPECT_TRUE(logs.contains(fmt::format("udp mux kept port {}", first)));
  stop(h);

  // Something else holds the port now: any free one is taken instead.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket squatter(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v6(), first));
  start(h);
  const auto second = session_port(h);
  EXPECT_NE(second, first);
  EXPECT_EQ(logs.matching(fmt::format("udp port {} unavailable (", first)).size(), 1u);
  EXPECT_TRUE(logs.contains("); binding ephemeral"));
  stop(h);
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.kept_udp_port; }), second);
}

}  // namespace
}  // namespace velto::rtc::engine
