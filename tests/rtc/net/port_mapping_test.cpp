// Router port mapping against real gateways: miniupnpd as UPnP IGD and
// NAT-PMP gateway, and a scripted router for the faults miniupnpd cannot be
// made to show. Each test builds its own home network in namespaces and runs
// its body in a copy of this program inside the lan namespace.

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/nat_state.hpp"
#include "rtc/net/port_mapping.hpp"
#include "rtc/net/udp_deadline.hpp"
#include "rtc/net/upnp/client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_gateway.hpp"

namespace velto::rtc::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RouterNet;
using test::RouterNetNames;
using test::run_in_lan;
using test::ScriptedGateway;
using test::SoapAnswer;
using Clock = std::chrono::steady_clock;

// make_address_v4 throws on malformed text.
Ipv4 ip(const char* text) { return asio::ip::make_address_v4(text); }

// Runs one task to its end on a runtime of its own, as the engine thread would.
template <typename T>
T run(asio::awaitable<T> task) {
  // Each call gets its own io_context, and run() returns once the task and its work are done.
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  // The exception is rethrown before *out is read, because out stays empty when the task threw.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

void run(asio::awaitable<void> task) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

// A local UDP port that stays reserved for the test: the ICE socket's stand-in.
struct LocalPort {
  // ctx is declared first so it is built before the socket that uses it. The bound socket holds
  // its port for the whole test.
  asio::io_context ctx;
  asio::ip::udp::socket socket{ctx, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
  std::uint16_t port() const { return socket.local_endpoint().port(); }
};

std::string miniupnpd_rules(const RouterNetNames& net) {
  // Lists the NAT chain the UPnP daemon fills, read inside the router namespace.
  return test::netns_shell(net.router, "nft list chain inet nat prerouting_miniupnpd");
}

std::string rule_for(std::uint16_t external, std::uint16_t internal) {
  // The DNAT text expected in that listing for one mapping to the LAN host.
  return fmt::format("dport {} dnat ip to {}:{}", external, RouterNet::kLanIp, internal);
}

// miniupnpd applies a NAT-PMP request after our datagram has left: wait for it.
bool wait_for_rules(const RouterNetNames& net, const std::function<bool(const std::string&)>& ok) {
  // Polls every 20 ms for up to 10 s and returns false once the deadline passes without ok
  // accepting the rules.
  const auto deadline = Clock::now() + 10s;
  while (!ok(miniupnpd_rules(net))) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> actions(const ScriptedGateway& gateway) {
  std::vector<std::string> out;
  // SOAP action names in the order the scripted router received them.
  for (const auto& call : gateway.soap_calls()) out.push_back(call.action);
  return out;
}

std::vector<std::uint8_t> natpmp_public_address(const char* address) {
  const auto b = ip(address).to_bytes();
  // A successful NAT-PMP public address answer with epoch 1 and the four address bytes.
  return {0, 128, 0, 0, 0, 0, 0, 1, b[0], b[1], b[2], b[3]};
}

// Result 2: not authorized.
std::vector<std::uint8_t> natpmp_refusal(std::uint8_t opcode) { return {0, opcode, 0, 2, 0, 0, 0, 1}; }

// Log lines from their level on.
std::vector<std::string> without_time(std::vector<std::string> lines) {
  // A line without a space gives find() npos, and npos + 1 wraps to 0, so such a line is kept
  // whole.
  for (auto& line : lines) line = line.substr(line.find(' ') + 1);
  return lines;
}

// Only the exact string "0" turns mapping off; unset, empty, padded, repeated or other values
// leave upnp on.
TEST(HostNetwork, OnlyAnExactZeroSwitchesMappingOff) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{nullptr, true}, {"0", false}, {"00", true},    {"", true},        {" 0", true},
               {"0 ", true},    {"1", true},  {"false", true}, {"\xff\xfe", true}};
  for (const auto& c : cases) {
    const test::ScopedEnv env("VELTO_UPNP", c.value);
    EXPECT_EQ(look_up_host_network().upnp, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(MapPort, SwitchedOffDoesNothingAtAll) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  const ScriptedGateway gateway(net.router,
                                {.list_add_any = true, .answer_descriptions = true, .on_soap = {}, .on_natpmp = {}});
  const test::ScopedEnv env("VELTO_UPNP", "0");
  // As RetriesWithoutAnyRouter shows, map_port's first argument counts attempts.
  const auto result = run(map_port(3, 50000, look_up_host_network()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), MapMiss::Off);
  // Switched off, map_port sends no SSDP search and no NAT-PMP request.
  EXPECT_EQ(map_result_label(result), "off");
  EXPECT_EQ(gateway.ssdp_searches(), 0);
  EXPECT_TRUE(gateway.natpmp_requests().empty());
}

TEST(MapPort, WithoutALanAddressSendsNothing) {
  const auto lan =
      run_in_lan({.lan_default_route = false, .random_masquerade = false, .lan_hosts = {}}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  const ScriptedGateway gateway(net.router,
                                {.list_add_any = true, .answer_descriptions = true, .on_soap = {}, .on_natpmp = {}});
  EXPECT_EQ(look_up_host_network().lan, std::nullopt);
  const auto result = run(map_port(3, 50000, look_up_host_network()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(map_result_label(result), "nolan");
  EXPECT_EQ(gateway.ssdp_searches(), 0);
  EXPECT_TRUE(gateway.natpmp_requests().empty());
}

TEST(MapPort, UpnpMappingWinsAndCarriesTraffic) {
  // The router runs the UPnP daemon with its default options, and UPnP must win with the same port
  // inside and out.
  const auto lan = run_in_lan({}, [](RouterNet& n) { n.start_miniupnpd(); });
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  LocalPort local;
  const auto port = local.port();
  const auto result = run(map_port(3, port, look_up_host_network()));
  ASSERT_TRUE(result.has_value()) << map_result_label(result);
  EXPECT_EQ(result->label, "upnp");
  EXPECT_EQ(result->external.ip, ip(RouterNet::kRouterWanIp));
  EXPECT_EQ(result->internal.ip, ip(RouterNet::kLanIp));
  EXPECT_EQ(result->external.port, port);
  EXPECT_EQ(result->internal.port, port);
  ASSERT_TRUE(std::holds_alternative<MappingHandle::Upnp>(result->handle.value));
  EXPECT_EQ(std::get<MappingHandle::Upnp>(result->handle.value).external_port, port);
  // The DNAT rule is checked directly in the router's NAT table, not just in map_port's answer.
  EXPECT_NE(miniupnpd_rules(net).find(rule_for(port, port)), std::string::npos) << miniupnpd_rules(net);

  // A datagram from the internet to the router's public port reaches the host.
  test::shell(
      fmt::format("ip netns exec {} bash -c 'printf viewer > /dev/udp/{}/{}'", net.wan, RouterNet::kRouterWanIp, port));
  std::array<char, 64> buffer{};
  asio::ip::udp::endpoint from;
  const auto got = run([&]() -> asio::awaitable<std::expected<std::size_t, boost::system::error_code>> {
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    // release() moves the native handle onto a socket of the coroutine's executor, because local's
    // socket belongs to another io_context; local no longer owns it after this.
    socket.assign(asio::ip::udp::v4(), local.socket.release());
    // The receive is bounded at 10 s, so a missing forward fails the test instead of hanging it.
    co_return co_await receive_from_until(socket, asio::buffer(buffer), from, Clock::now() + 10s);
  }());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(buffer.data(), *got), "viewer");

  EXPECT_TRUE(run(renew_port_mapping(*result)).has_value());
  run(remove_port_mapping(*result));
  // UPnP removal shows in the table right away, while the NAT-PMP test must wait for it.
  EXPECT_EQ(miniupnpd_rules(net).find(fmt::format("dport {} ", port)), std::string::npos) << miniupnpd_rules(net);
}

TEST(MapPort, NatPmpOnlyRouter) {
  const auto lan = run_in_lan(
      {}, [](RouterNet& n) { n.start_miniupnpd({.upnp = false, .natpmp = true, .igd_v1 = true, .leases = {}}); });
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  LocalPort local;
  const auto port = local.port();
  // The external port may differ from the local one, so every check below uses the port the router
  // returned.
  const auto result = run(map_port(1, port, look_up_host_network()));
  ASSERT_TRUE(result.has_value()) << map_result_label(result);
  EXPECT_EQ(result->label, "natpmp");
  EXPECT_EQ(result->external.ip, ip(RouterNet::kRouterWanIp));
  EXPECT_EQ(result->internal.ip, ip(RouterNet::kLanIp));
  EXPECT_EQ(result->internal.port, port);
  EXPECT_EQ(result->handle,
            (MappingHandle{MappingHandle::NatPmp{.internal_port = port, .external_port = result->external.port}}));
  const auto rule = rule_for(result->external.port, port);
  EXPECT_NE(miniupnpd_rules(net).find(rule), std::string::npos) << miniupnpd_rules(net);

  EXPECT_TRUE(run(renew_port_mapping(*result)).has_value());
  run(remove_port_mapping(*result));
  // NAT-PMP removal takes effect after the reply, so the rule's absence is polled.
  EXPECT_TRUE(wait_for_rules(net, [&](const std::string& rules) { return rules.find(rule) == std::string::npos; }))
      << miniupnpd_rules(net);
}

// Another LAN host holds the port on the router: the mapping moves to another external port.
class PortTakenByAnotherHost : public ::testing::TestWithParam<bool> {};

// A lease held by another LAN host blocks external 50000, so the router must grant a different
// external port. This runs once on each IGD version.
TEST_P(PortTakenByAnotherHost, MapsAnotherExternalPort) {
  constexpr std::uint16_t kPort = 50000;
  const bool igd_v1 = GetParam();
  const auto lan = run_in_lan({}, [&](RouterNet& n) {
    n.start_miniupnpd(
        {.upnp = true, .natpmp = false, .igd_v1 = igd_v1, .leases = "UDP:50000:192.168.77.9:50000:0:other\n"});
  });
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  const auto result = run(map_port(1, kPort, look_up_host_network()));
  ASSERT_TRUE(result.has_value()) << map_result_label(result);
  EXPECT_EQ(result->label, "upnp");
  EXPECT_NE(result->external.port, kPort);
  EXPECT_EQ(result->internal.port, kPort);
  EXPECT_NE(miniupnpd_rules(net).find(rule_for(result->external.port, kPort)), std::string::npos)
      << miniupnpd_rules(net);
  const auto& gateway = std::get<MappingHandle::Upnp>(result->handle.value).gateway;
  // On IGD v1 the gateway does not use AddAnyPortMapping; on v2 it does.
  EXPECT_EQ(gateway.add_any_port_mapping, !igd_v1);

  // The summary shows the public port as remapped.
  Reachability nat(kPort, Clock::now());
  nat.update(result, SrflxProbe{}, Clock::now());
  EXPECT_EQ(nat.summary(ip(RouterNet::kLanIp)),
            fmt::format("udp=50000 upnp=198.18.0.1:{0} map=eim remap probe=q0r0a0 lan=192.168.77.2 "
                        "igd=upnp:198.18.0.1:{0} maps=-",
                        result->external.port));
  run(remove_port_mapping(*result));
}

// The lambda names each parameter value in test output.
INSTANTIATE_TEST_SUITE_P(MapPort, PortTakenByAnotherHost, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RandomPortsOnIgd1" : "AddAnyPortMappingOnIgd2"; });

TEST(MapPort, ScriptedRouterGrantsAnotherPort) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  // The scripted router reports a conflict on AddPortMapping, grants 40001 through
  // AddAnyPortMapping, and refuses every NAT-PMP request. A reply's opcode is the request's opcode
  // plus 128.
  const ScriptedGateway gateway(
      net.router, {.list_add_any = true,
                   .answer_descriptions = true,
                   .on_soap =
                       [](const test::SoapCall& call) {
                         if (call.action == "AddPortMapping") return SoapAnswer::fault(718, "ConflictInMappingEntry");
                         if (call.action == "AddAnyPortMapping")
                           return SoapAnswer::ok(call.action, {{"NewReservedPort", "40001"}});
                         if (call.action == "GetExternalIPAddress")
                           return SoapAnswer::ok(call.action, {{"NewExternalIPAddress", "192.0.3.1"}});
                         return SoapAnswer::fault(401, "Invalid Action");
                       },
                   .on_natpmp = [](std::span<const std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
                     return natpmp_refusal(static_cast<std::uint8_t>(128 + request[1]));
                   }});
  const auto result = run(map_port(1, 50000, look_up_host_network()));
  ASSERT_TRUE(result.has_value()) << map_result_label(result);
  EXPECT_EQ(result->label, "upnp");
  EXPECT_EQ(result->external.port, 40001);
  EXPECT_EQ(result->internal.port, 50000);
  EXPECT_EQ(result->external.ip, ip("192.0.3.1"));
  EXPECT_EQ(actions(gateway),
            (std::vector<std::string>{"AddPortMapping", "AddAnyPortMapping", "GetExternalIPAddress"}));
  // Index 1 is the AddAnyPortMapping call, whose body must carry the internal port, the LAN
  // client, a 86400 s lease and the description.
  const auto add_any = gateway.soap_calls().at(1).body;
  for (const char* part :
       {"<NewProtocol>UDP</NewProtocol>", "<NewInternalPort>50000</NewInternalPort>",
        "<NewInternalClient>192.168.77.2</NewInternalClient>", "<NewLeaseDuration>86400</NewLeaseDuration>",
        "<NewPortMappingDescription>velto</NewPortMappingDescription>"}) {
    EXPECT_NE(add_any.find(part), std::string::npos) << part << " in " << add_any;
  }
}

TEST(MapPort, RouterBehindAnotherNatGivesNothing) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  // A shared-space 100.64 address and a private address are both non-public WAN addresses, so a
  // mapping through either is worthless.
  for (const char* wan : {"100.64.12.34", "192.168.0.2"}) {
    const ScriptedGateway gateway(
        net.router,
        {.list_add_any = true,
         .answer_descriptions = true,
         .on_soap =
             [wan](const test::SoapCall& call) {
               if (call.action == "GetExternalIPAddress")
                 return SoapAnswer::ok(call.action, {{"NewExternalIPAddress", wan}});
               return SoapAnswer::ok(call.action);
             },
         .on_natpmp = [wan](std::span<const std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
           // A two-byte request with opcode 0 is a public address request; anything else gets no
           // answer.
           if (request.size() == 2 && request[1] == 0) return natpmp_public_address(wan);
           return std::nullopt;
         }});
    const auto result = run(map_port(1, 50000, look_up_host_network()));
    EXPECT_EQ(map_result_label(result), "miss") << wan;
    // The fresh UPnP mapping is taken back; NAT-PMP asks for none.
    EXPECT_EQ(actions(gateway),
              (std::vector<std::string>{"AddPortMapping", "GetExternalIPAddress", "DeletePortMapping"}))
        << wan;
    EXPECT_NE(gateway.soap_calls().back().body.find("<NewExternalPort>50000</NewExternalPort>"), std::string::npos);
    // Only two-byte public address requests went out, never a mapping request.
    for (const auto& request : gateway.natpmp_requests()) EXPECT_EQ(request.size(), 2u) << wan;
  }
}

// The mappings a session would hold on port 50000, one of each kind.
std::pair<PortMapping, PortMapping> held_mappings(const upnp::Gateway& gateway, const Ipv4& lan_ip) {
  // The mappings are built by hand, without asking the router, so renew and remove can be tried
  // against any gateway.
  return {PortMapping{.handle = {MappingHandle::Upnp{.gateway = gateway, .external_port = 50000}},
                      .label = "upnp",
                      .external = {ip("192.0.3.1"), 50000},
                      .internal = {lan_ip, 50000}},
          PortMapping{.handle = {MappingHandle::NatPmp{.internal_port = 50000, .external_port = 50000}},
                      .label = "natpmp",
                      .external = {ip("192.0.3.1"), 50000},
                      .internal = {lan_ip, 50000}}};
}

TEST(MapPort, SilentRouterCostsBoundedTime) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  // It answers the search and serves its descriptions, then accepts every
  // request and never answers one.
  const ScriptedGateway gateway(net.router,
                                {.list_add_any = false, .answer_descriptions = true, .on_soap = {}, .on_natpmp = {}});
  const auto start = Clock::now();
  const auto result = run(map_port(1, 50000, look_up_host_network()));
  const auto took = Clock::now() - start;
  EXPECT_EQ(map_result_label(result), "miss");
  // AddPortMapping, then one random port: a router that did not answer is not asked again.
  EXPECT_EQ(actions(gateway), (std::vector<std::string>{"AddPortMapping", "AddPortMapping"}));
  // NAT-PMP is tried as well after UPnP fails.
  EXPECT_FALSE(gateway.natpmp_requests().empty());
  // Each request waits its own 2 s: about 4 s in all, far from forever.
  EXPECT_LT(took, 30s);

  const auto lan_ip = ip(RouterNet::kLanIp);
  const auto upnp_gateway = [&] {
    // map_port returned a miss, so the gateway is searched again to have one to renew against.
    const auto found = run(upnp::search_gateway());
    EXPECT_TRUE(found.has_value());
    // If the search failed the EXPECT above has already failed, and a default Gateway lets the
    // rest run.
    return found.value_or(upnp::Gateway{});
  }();
  const auto [by_upnp, by_natpmp] = held_mappings(upnp_gateway, lan_ip);
  // A renewal the router never answered is no renewal.
  EXPECT_FALSE(run(renew_port_mapping(by_upnp)).has_value());
  EXPECT_FALSE(run(renew_port_mapping(by_natpmp)).has_value());
  const auto before_remove = Clock::now();
  run(remove_port_mapping(by_upnp));
  run(remove_port_mapping(by_natpmp));
  EXPECT_LT(Clock::now() - before_remove, 30s);
  // The delete is still sent even though earlier requests went unanswered.
  EXPECT_EQ(actions(gateway).back(), "DeletePortMapping");
}

TEST(MapPort, SilentDescriptionEndsTheSearch) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  const ScriptedGateway gateway(net.router,
                                {.list_add_any = true, .answer_descriptions = false, .on_soap = {}, .on_natpmp = {}});
  const auto start = Clock::now();
  const auto found = run(upnp::search_gateway());
  // A description that never arrives makes the whole search fail after a single SSDP search.
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(gateway.ssdp_searches(), 1);
  // The whole search, description included, is bounded by its 2 s.
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(MapPort, RenewalFailsWhenTheRouterRefuses) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  const RouterNetNames& net = *lan.names;
  const ScriptedGateway gateway(
      net.router, {.list_add_any = true,
                   .answer_descriptions = true,
                   .on_soap = [](const test::SoapCall&) { return SoapAnswer::fault(718, "ConflictInMappingEntry"); },
                   .on_natpmp = [](std::span<const std::uint8_t> request) -> std::optional<std::vector<std::uint8_t>> {
                     return natpmp_refusal(static_cast<std::uint8_t>(128 + request[1]));
                   }});
  const auto lan_ip = ip(RouterNet::kLanIp);
  const auto found = run(upnp::search_gateway());
  ASSERT_TRUE(found.has_value()) << found.error();
  const auto [by_upnp, by_natpmp] = held_mappings(*found, lan_ip);
  // Both refusals must come back as errors whose messages carry the router's code.
  const auto upnp_renewal = run(renew_port_mapping(by_upnp));
  ASSERT_FALSE(upnp_renewal.has_value());
  EXPECT_EQ(upnp_renewal.error().message(), "AddPortMapping: upnp error 718");
  const auto natpmp_renewal = run(renew_port_mapping(by_natpmp));
  ASSERT_FALSE(natpmp_renewal.has_value());
  EXPECT_EQ(natpmp_renewal.error().message(), "natpmp: result 2");
}

TEST(MapPort, RetriesWithoutAnyRouter) {
  const auto lan = run_in_lan({}, [](RouterNet&) {});
  LAN_COPY_ONLY(lan);
  {
    // The capture lives only in this block, so the second run's capture starts empty.
    const test::LogCapture log;
    EXPECT_EQ(map_result_label(run(map_port(3, 50000, look_up_host_network()))), "miss");
    // With three attempts, retries 2/3 and 3/3 are logged and the first attempt is not.
    EXPECT_EQ(without_time(log.matching("nat map retry")),
              (std::vector<std::string>{"INFO  velto_rtc::nat] nat map retry 2/3 udp=50000",
                                        "INFO  velto_rtc::nat] nat map retry 3/3 udp=50000"}));
  }
  const test::LogCapture log;
  EXPECT_EQ(map_result_label(run(map_port(1, 50000, look_up_host_network()))), "miss");
  // A single attempt logs no retry.
  EXPECT_TRUE(log.matching("nat map retry").empty());
}

}  // namespace
}  // namespace velto::rtc::net
