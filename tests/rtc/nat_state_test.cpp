/*
 * Tests for Reachability, which merges a router port-mapping result (a PortMapping or a MapMiss)
 * with a STUN probe round through update(mapping, probe, now), and for the free functions
 * pick_public_addr and mux_srflx_candidates that read the same data. Each test builds fixtures
 * from the helpers below, applies one or two updates, then checks fields such as public_addr,
 * renew_at, igd and miss_reason, or the one-line summary string. The summary is the main contract:
 * its tokens show the local UDP port, the chosen public address and its source, the mapping class,
 * probe counters, why no address was found, the LAN address, the router state and a per-server
 * list of answers.
 */
#include "rtc/nat_state.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace velto::rtc {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

net::Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }
const auto kLan = ip("192.168.1.20");
// A fixed steady_clock point one hour after the epoch, so expected renew times are exact sums such
// as kStart + 300s.
const Time kStart{std::chrono::hours(1)};

// Builds a UPnP mapping whose internal side is kLan; the external port defaults to nothing, so
// each test says whether it matches the local port 50000.
net::PortMapping upnp_mapping(const char* external_ip, std::uint16_t external_port,
                              std::uint16_t internal_port = 50000) {
  return net::PortMapping{
      .handle = {net::MappingHandle::Upnp{.gateway = {}, .external_port = external_port}},
      .label = "upnp",
      .external = {ip(external_ip), external_port},
      .internal = {kLan, internal_port},
  };
}

// One server's answer: the address it saw plus an optional error tag. An error such as "cgnat"
// shows as "!cgnat" in the maps list.
net::StunServerResult answer(std::string_view label, const char* mapped, std::uint16_t port, const char* server,
                             std::optional<std::string_view> error = std::nullopt) {
  return {.mapped = net::Endpoint4{ip(mapped), port},
          .label = label,
          .error = error,
          .server_ip = boost::asio::ip::make_address(server)};
}

// A server that never answered; the summary prints it as "-@label/server!timeout".
net::StunServerResult silent(std::string_view label, const char* server) {
  return {
      .mapped = std::nullopt, .label = label, .error = "timeout", .server_ip = boost::asio::ip::make_address(server)};
}

// A round in which servers 1-3 saw 203.0.113.9:61000 and server 4 timed out.
net::SrflxProbe stun_eim_probe() {
  net::SrflxProbe p;
  p.servers = {answer("cf", "203.0.113.9", 61000, "198.51.100.2"), answer("goog", "203.0.113.9", 61000, "198.51.100.3"),
               answer("goog1", "203.0.113.9", 61000, "198.51.100.4"), silent("twilio", "198.51.100.5")};
  p.chosen =
      net::PublicAddr{.label = "stun", .endpoint = {ip("203.0.113.9"), 61000}, .mapping_class = net::MappingClass::Eim};
  p.mapping_class = net::MappingClass::Eim;
  p.queried = 4;
  p.sent = 4;
  p.answered = 3;
  return p;
}

// No server answered, so chosen and mapping_class keep their defaults and the summary shows
// map=unknown and a0.
net::SrflxProbe unanswered_probe() {
  net::SrflxProbe p;
  p.servers = {silent("cf", "198.51.100.2"), silent("goog", "198.51.100.3"), silent("goog1", "198.51.100.4"),
               silent("twilio", "198.51.100.5")};
  p.queried = 4;
  p.sent = 4;
  return p;
}

// The maps tail that unanswered_probe produces, shared by several expected summaries.
constexpr const char* kSilentMaps =
    "maps=-@cf/198.51.100.2!timeout,-@goog/198.51.100.3!timeout,-@goog1/198.51.100.4!timeout,"
    "-@twilio/198.51.100.5!timeout";

TEST(Reachability, StartsEmpty) {
  const Reachability nat(50000, kStart);
  // Before any update the renewal is due 300s after construction, and every token falls back to
  // its "none", "unknown" or "-" form.
  EXPECT_EQ(nat.renew_at, kStart + 300s);
  EXPECT_EQ(nat.summary(kLan),
            "udp=50000 srflx=no map=unknown probe=q0r0a0 nat=miss drop=none lan=192.168.1.20 igd=none maps=-");
}

TEST(Reachability, MappedByTheRouter) {
  Reachability nat(50000, kStart);
  // STUN sees the router's address on another port: the router's own mapping is what viewers can reach.
  nat.update(upnp_mapping("203.0.113.9", 50000), stun_eim_probe(), kStart + 1s);
  EXPECT_EQ(nat.public_addr,
            (net::PublicAddr{
                .label = "upnp", .endpoint = {ip("203.0.113.9"), 50000}, .mapping_class = net::MappingClass::Eim}));
  // A successful mapping moves renewal to the update time plus 300s: kStart + 1s + 300s = kStart +
  // 301s.
  EXPECT_EQ(nat.renew_at, kStart + 301s);
  EXPECT_EQ(nat.summary(kLan),
            "udp=50000 upnp=203.0.113.9:50000 map=eim probe=q4r4a3 lan=192.168.1.20 igd=upnp:203.0.113.9:50000 "
            "maps=203.0.113.9:61000@cf/198.51.100.2,203.0.113.9:61000@goog/198.51.100.3,"
            "203.0.113.9:61000@goog1/198.51.100.4,-@twilio/198.51.100.5!timeout");
}

// The router maps 40001, not the local 50000, so the summary adds "remap". With no LAN address
// given, lan=none.
TEST(Reachability, MappedByTheRouterOnAnotherPort) {
  Reachability nat(50000, kStart);
  nat.update(upnp_mapping("203.0.113.9", 40001), unanswered_probe(), kStart);
  EXPECT_EQ(nat.summary(std::nullopt),
            std::string("udp=50000 upnp=203.0.113.9:40001 map=eim remap probe=q4r4a0 lan=none "
                        "igd=upnp:203.0.113.9:40001 ") +
                kSilentMaps);
}

TEST(Reachability, ReachableByStunOnly) {
  Reachability nat(50000, kStart);
  nat.update(std::unexpected(net::MapMiss::Miss), stun_eim_probe(), kStart);
  EXPECT_EQ(nat.summary(kLan),
            "udp=50000 stun=203.0.113.9:61000 map=eim remap probe=q4r4a3 lan=192.168.1.20 igd=miss "
            "maps=203.0.113.9:61000@cf/198.51.100.2,203.0.113.9:61000@goog/198.51.100.3,"
            "203.0.113.9:61000@goog1/198.51.100.4,-@twilio/198.51.100.5!timeout");
}

TEST(Reachability, Blocked) {
  struct Case {
    const char* name;
    net::PortMapResult mapping;
    net::SrflxProbe probe;
    std::string want;
  };
  // The only answer carries the "cgnat" tag, which is what yields drop=cgnat below.
  net::SrflxProbe cgnat;
  cgnat.servers = {answer("cf", "100.64.1.2", 50000, "198.51.100.2", "cgnat"), silent("goog", "198.51.100.3")};
  cgnat.queried = 2;
  cgnat.sent = 2;
  cgnat.answered = 1;
  // Two servers saw different ports, marked Edm; no public address is picked and the drop reason
  // is edm.
  net::SrflxProbe edm;
  edm.servers = {answer("cf", "203.0.113.9", 61000, "198.51.100.2"),
                 answer("goog", "203.0.113.9", 61001, "198.51.100.3")};
  edm.mapping_class = net::MappingClass::Edm;
  edm.queried = 2;
  edm.sent = 2;
  edm.answered = 2;
  // The nat token follows the MapMiss value (miss or off) and the drop token follows the probe:
  // none, cgnat or edm.
  const Case cases[] = {
      {"nothing answered", std::unexpected(net::MapMiss::Miss), unanswered_probe(),
       std::string("udp=50000 srflx=no map=unknown probe=q4r4a0 nat=miss drop=none lan=192.168.1.20 igd=miss ") +
           kSilentMaps},
      {"mapping switched off", std::unexpected(net::MapMiss::Off), unanswered_probe(),
       std::string("udp=50000 srflx=no map=unknown probe=q4r4a0 nat=off drop=none lan=192.168.1.20 igd=off ") +
           kSilentMaps},
      {"behind carrier-grade nat", std::unexpected(net::MapMiss::Miss), cgnat,
       "udp=50000 srflx=no map=unknown probe=q2r2a1 nat=miss drop=cgnat lan=192.168.1.20 igd=miss "
       "maps=100.64.1.2:50000@cf/198.51.100.2!cgnat,-@goog/198.51.100.3!timeout"},
      {"endpoint-dependent nat", std::unexpected(net::MapMiss::Miss), edm,
       "udp=50000 srflx=no map=edm probe=q2r2a2 nat=miss drop=edm lan=192.168.1.20 igd=miss "
       "maps=203.0.113.9:61000@cf/198.51.100.2,203.0.113.9:61001@goog/198.51.100.3"},
  };
  for (const auto& c : cases) {
    Reachability nat(50000, kStart);
    nat.update(c.mapping, c.probe, kStart);
    EXPECT_EQ(nat.public_addr, std::nullopt) << c.name;
    EXPECT_EQ(nat.summary(kLan), c.want) << c.name;
  }
}

TEST(Reachability, DoubleNatTrustsStun) {
  const test::LogCapture log;
  Reachability nat(50000, kStart);
  // The router's own WAN address is public but not where traffic leaves: another NAT sits above it.
  nat.update(upnp_mapping("198.18.0.7", 50000), stun_eim_probe(), kStart);
  EXPECT_EQ(nat.public_addr,
            (net::PublicAddr{
                .label = "stun", .endpoint = {ip("203.0.113.9"), 61000}, .mapping_class = net::MappingClass::Eim}));
  EXPECT_EQ(nat.summary(kLan),
            "udp=50000 stun=203.0.113.9:61000 map=eim remap probe=q4r4a3 lan=192.168.1.20 igd=upnp:198.18.0.7:50000 "
            "maps=203.0.113.9:61000@cf/198.51.100.2,203.0.113.9:61000@goog/198.51.100.3,"
            "203.0.113.9:61000@goog1/198.51.100.4,-@twilio/198.51.100.5!timeout");
  const auto warnings = log.matching(
      "WARN  velto_rtc::transport] upnp wan 198.18.0.7 disagrees with stun 203.0.113.9; "
      "double nat, trusting stun");
  // Exactly one warning per disagreeing update.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(Reachability, AFailedAttemptKeepsTheHeldMapping) {
  Reachability nat(50000, kStart);
  nat.update(upnp_mapping("203.0.113.9", 50000), unanswered_probe(), kStart);
  // Copies the whole state so the checks below can compare field by field after a failed second
  // attempt.
  const auto held = nat;
  nat.update(std::unexpected(net::MapMiss::Miss), stun_eim_probe(), kStart + 10s);
  EXPECT_EQ(nat.mapping, held.mapping);
  EXPECT_EQ(nat.igd, held.igd);
  EXPECT_EQ(nat.renew_at, held.renew_at);
  EXPECT_EQ(nat.miss_reason, std::nullopt);
  // The earlier UPnP address stays public even though this probe chose a STUN address.
  EXPECT_EQ(nat.public_addr->label, "upnp");
  EXPECT_EQ(nat.answered, 3);  // the probe part is always replaced
}

TEST(Reachability, ANewMappingClearsTheMissReason) {
  Reachability nat(50000, kStart);
  nat.update(std::unexpected(net::MapMiss::NoLan), unanswered_probe(), kStart);
  EXPECT_EQ(nat.miss_reason, net::MapMiss::NoLan);
  // Any successful mapping resets miss_reason and records the router's label and external endpoint
  // in igd.
  nat.update(upnp_mapping("203.0.113.9", 50000), unanswered_probe(), kStart + 5s);
  EXPECT_EQ(nat.miss_reason, std::nullopt);
  EXPECT_EQ(nat.igd, (IgdInfo{.label = "upnp", .external = {ip("203.0.113.9"), 50000}}));
}

TEST(PickPublicAddr, ComparesAddressesNotPorts) {
  const auto stun = net::PublicAddr{
      .label = "stun", .endpoint = {ip("203.0.113.9"), 61000}, .mapping_class = net::MappingClass::Unknown};
  EXPECT_EQ(pick_public_addr(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(pick_public_addr(std::nullopt, stun), stun);
  const auto mapped =
      net::PublicAddr{.label = "upnp", .endpoint = {ip("203.0.113.9"), 50000}, .mapping_class = net::MappingClass::Eim};
  // Same IP, different ports: the router's mapping is preferred, and the result is marked Eim
  // although the STUN answer's class was Unknown.
  EXPECT_EQ(pick_public_addr(upnp_mapping("203.0.113.9", 50000), stun), mapped);
  EXPECT_EQ(pick_public_addr(upnp_mapping("203.0.113.9", 50000), std::nullopt), mapped);
}

TEST(MuxSrflxCandidates, PublicFirstThenEachFurtherEndpointOnce) {
  Reachability nat(50000, kStart);
  net::SrflxProbe p;
  // Five answers: a duplicate of the chosen endpoint, a new port on the same IP, a cgnat-tagged
  // answer and a second IP.
  p.servers = {answer("cf", "203.0.113.9", 61000, "198.51.100.2"), answer("goog", "203.0.113.9", 61000, "198.51.100.3"),
               answer("goog1", "203.0.113.9", 61002, "198.51.100.4"),
               answer("twilio", "100.64.1.2", 7, "198.51.100.5", "cgnat"),
               answer("stun", "203.0.113.10", 61003, "198.51.100.6")};
  p.chosen =
      net::PublicAddr{.label = "stun", .endpoint = {ip("203.0.113.9"), 61000}, .mapping_class = net::MappingClass::Eim};
  p.mapping_class = net::MappingClass::Eim;
  nat.update(std::unexpected(net::MapMiss::Miss), p, kStart);
  const auto candidates = mux_srflx_candidates(nat, kLan);
  std::vector<std::string> lines;
  for (const auto& c : candidates) {
    lines.push_back(c.candidate);
    EXPECT_EQ(c.sdp_mid, "0");
    EXPECT_EQ(c.sdp_mline_index, 0);
  }
  // The chosen address comes first as muxsrflx. The duplicate 61000 and the cgnat-tagged answer
  // add no line, and the other two follow in server order as muxsrflx2 and muxsrflx3 with
  // priorities 1694498813 and 1694498812. Each line uses the LAN address and port 50000 as raddr
  // and rport.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 61000 typ srflx raddr 192.168.1.20 rport 50000",
                "candidate:muxsrflx2 1 udp 1694498813 203.0.113.9 61002 typ srflx raddr 192.168.1.20 rport 50000",
                "candidate:muxsrflx3 1 udp 1694498812 203.0.113.10 61003 typ srflx raddr 192.168.1.20 rport 50000",
            }));
}

// A fresh Reachability has no chosen address and no probe answers, so no candidate lines are
// produced.
TEST(MuxSrflxCandidates, NoneWithoutAddresses) {
  const Reachability nat(50000, kStart);
  EXPECT_TRUE(mux_srflx_candidates(nat, kLan).empty());
}

}  // namespace
}  // namespace velto::rtc
