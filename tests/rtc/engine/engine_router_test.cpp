// The start's port choice on a home network of namespaces: miniupnpd maps
// the port, coturn on the "internet" answers the probe. The test body runs
// inside the lan. Then a viewer's offer with the mapped address in it, and
// the router lease renewed on the engine's clock until the router goes.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/engine/peers.hpp"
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

// The rows recorded so far (none is sent without a link).
std::vector<std::string> fingerprints(test::EngineHarness& h) {
  return h.on_engine([](Engine& e) {
    std::vector<std::string> out;
    for (const auto& row : e.obs.priority) out.push_back(*row.get_if<core::ClientMsg::Obs>()->fingerprint);
    for (const auto& row : e.obs.merged) out.push_back(*row.msg.get_if<core::ClientMsg::Obs>()->fingerprint);
    return out;
  });
}

TEST(EngineRouter, TheOfferNamesTheMappedAddressAndTheLeaseIsRenewedUntilTheRouterGoes) {
  const auto lan = run_in_lan({}, [](RouterNet& n) { n.start_miniupnpd(); });
  LAN_COPY_ONLY(lan);
  velto::test::LogCapture logs;
  auto outputs = std::make_shared<MediaOutputs>();
  auto peers = std::make_shared<ViewerPeers>(outputs);
  test::EngineHarness h([&](EngineServices& s) {
    s.viewers = peers;
    s.map_port = {};
    s.stun_urls = {fmt::format("stun:{}:{}", RouterNet::kStunIp1, RouterNet::kStunPort),
                   fmt::format("stun:{}:{}", RouterNet::kStunIp2, RouterNet::kStunPort)};
  });
  start(h);
  const auto port = session_port(h);
  // What the engine hands the signaling writer, as a link would take it.
  auto [to_server, sent] = base::make_channel<core::ClientMsg>(64);
  h.on_engine([&, to_server = to_server](Engine& e) {
    e.signal_tx = to_server;
    e.session_id = "s1";    // rows are recorded
    e.room_active = false;  // no rejoins: the lease is the only deadline
  });
  const auto joined = h.co_on_engine([&](Engine& e) {
    return e.viewers.on_peer_joined(
        e, core::PeerInfo{.id = "v1", .name = "Bia", .role = core::Role::Guest, .client = std::nullopt});
  });
  ASSERT_TRUE(joined) << joined.error().text();
  std::optional<core::ClientMsg::Offer> offer;
  while (auto message = sent.try_recv()) {
    if (const auto* o = message->get_if<core::ClientMsg::Offer>()) offer = *o;
  }
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->to, "v1");
  // The router's address, in the first media section (video), before its
  // end; the bundle is tagged on the audio section, which has the stack's own.
  const auto line = fmt::format("a=candidate:muxsrflx 1 udp 1694498815 {0} {1} typ srflx raddr {2} rport {1}\r\n",
                                RouterNet::kRouterWanIp, port, RouterNet::kLanIp);
  const auto at = offer->sdp.find(line);
  ASSERT_NE(at, std::string::npos) << offer->sdp;
  EXPECT_LT(offer->sdp.find("m=video"), at);
  EXPECT_LT(at, offer->sdp.find("m=audio"));
  EXPECT_NE(offer->sdp.find("a=group:BUNDLE 1 0\r\n"), std::string::npos);
  // With the router's address known, the connection was given no STUN server.
  EXPECT_FALSE(logs.contains("candidates still missing"));

  // The lease falls due 300 s after the start and is renewed; the next
  // renewal is armed once the router has answered.
  const auto lease_lines = [&] { return logs.matching("nat lease renew").size(); };
  ASSERT_TRUE(h.wait_armed_in(300s));
  h.advance(300s);
  ASSERT_TRUE(h.wait_armed_in(300s));
  EXPECT_EQ(lease_lines(), 1u);
  EXPECT_TRUE(logs.contains("nat lease renewed"));

  // The router's UPnP service is gone: the renewal fails, is recorded, and
  // is tried again 300 s later.
  std::ifstream pid_file(lan.names->dir / "miniupnpd.pid");
  pid_t miniupnpd = 0;
  ASSERT_TRUE(pid_file >> miniupnpd);
  ASSERT_EQ(::kill(miniupnpd, SIGTERM), 0);
  h.advance(300s);
  ASSERT_TRUE(h.wait_armed_in(300s));
  EXPECT_EQ(lease_lines(), 2u);
  EXPECT_TRUE(logs.contains("nat lease renew failed"));
  // A failure row goes out at once, to the link.
  std::vector<std::string> rows = fingerprints(h);
  while (auto message = sent.try_recv()) {
    if (const auto* obs = message->get_if<core::ClientMsg::Obs>()) rows.push_back(obs->fingerprint.value_or(""));
  }
  EXPECT_EQ(std::ranges::count(rows, "ice_fail:nat_renew"), 1);
  h.advance(299s);
  EXPECT_EQ(lease_lines(), 2u);
  h.advance(1s);
  ASSERT_TRUE(h.wait_armed_in(300s));
  EXPECT_EQ(lease_lines(), 3u);
  stop(h);
}

}  // namespace
}  // namespace velto::rtc::engine
