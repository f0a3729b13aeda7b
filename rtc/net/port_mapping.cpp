/*
 * Obtains, renews and removes a router mapping for the session's UDP port, trying UPnP and NAT-PMP
 * side by side. On each attempt, map_port runs both legs together and prefers the UPnP result.
 * Each leg checks that the router's external address is public before it reports a mapping. The
 * handle in the returned PortMapping records which protocol made it; renew_port_mapping and
 * remove_port_mapping dispatch on that handle and build a fresh NAT-PMP client each time.
 */
#include "rtc/net/port_mapping.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "rtc/net/upnp/client.hpp"

namespace velto::rtc::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "velto_rtc::nat";
// The wait before each attempt after the first in map_port.
constexpr auto kRetryPause = 250ms;

// Each leg ends quietly without a mapping on any failure; the reasons go to
// the debug log only.
asio::awaitable<std::optional<PortMapping>> upnp_leg(std::uint16_t port, Ipv4 lan) {
  const auto gateway = co_await upnp::search_gateway();
  if (!gateway) {
    // The router's own texts (its location header) may be in it.
    base::log::debug(kTarget, "upnp: {}", base::clip(gateway.error().message()));
    co_return std::nullopt;
  }
  const std::string description(kMappingDescription);
  // The leg first asks for an external port equal to the internal one; if the router refuses,
  // add_any_port_mapping lets the router choose, and that port becomes the external one.
  std::uint16_t external = port;
  if (auto added = co_await upnp::add_port_mapping(*gateway, port, lan, port, kMappingLeaseSeconds, description);
      !added) {
    base::log::debug(kTarget, "upnp: {}", added.error());
    auto any = co_await upnp::add_any_port_mapping(*gateway, lan, port, kMappingLeaseSeconds, description);
    if (!any) {
      base::log::debug(kTarget, "upnp: {}", any.error());
      co_return std::nullopt;
    }
    external = *any;
  }
  const auto wan = co_await upnp::get_external_ip(*gateway);
  if (!wan) {
    // The mapping just made runs out with its lease.
    base::log::debug(kTarget, "upnp: {}", wan.error());
    co_return std::nullopt;
  }
  if (!wan->is_v4() || !is_public_ipv4(wan->to_v4())) {
    // The router sits behind another NAT: its mapping is of no use to viewers.
    base::log::debug(kTarget, "upnp: external address {} is not public", wan->to_string());
    // The mapping will never be used, so it is deleted here, and the result of the delete is
    // ignored.
    co_await upnp::delete_port_mapping(*gateway, external);
    co_return std::nullopt;
  }
  co_return PortMapping{
      .handle = {MappingHandle::Upnp{.gateway = *gateway, .external_port = external}},
      .label = "upnp",
      .external = {wan->to_v4(), external},
      .internal = {lan, port},
  };
}

asio::awaitable<std::optional<PortMapping>> natpmp_leg(std::uint16_t port, Ipv4 lan) {
  auto client = natpmp::Client::create(co_await asio::this_coro::executor);
  if (!client) {
    base::log::debug(kTarget, "natpmp: {}", client.error());
    co_return std::nullopt;
  }
  if (auto sent = co_await client->send_public_address_request(); !sent) {
    base::log::debug(kTarget, "natpmp: {}", sent.error());
    co_return std::nullopt;
  }
  const auto address = co_await natpmp_map(*client);
  // The reply to the public-address request must carry opcode 128 and result 0; anything else,
  // including a timeout from natpmp_map, ends the leg.
  if (!address || address->opcode != natpmp::kResponseBit + natpmp::kOpPublicAddress || address->result_code != 0) {
    base::log::debug(kTarget, "natpmp: public address {}",
                     address ? "result " + std::to_string(address->result_code) : address.error().message());
    co_return std::nullopt;
  }
  // Behind a second NAT the mapping would be of no use: ask for none.
  if (!is_public_ipv4(address->public_address)) {
    base::log::debug(kTarget, "natpmp: external address {} is not public", address->public_address.to_string());
    co_return std::nullopt;
  }
  if (auto sent = co_await client->send_map_request(port, port, kMappingLeaseSeconds); !sent) {
    base::log::debug(kTarget, "natpmp: {}", sent.error());
    co_return std::nullopt;
  }
  // The gateway may grant a port other than the one asked for, so mapped_port is what gets
  // reported, and a mapped port of 0 counts as no mapping.
  const auto mapped = co_await natpmp_map(*client);
  if (!mapped || mapped->opcode != natpmp::kResponseBit + natpmp::kOpMapUdp || mapped->result_code != 0 ||
      mapped->mapped_port == 0) {
    base::log::debug(kTarget, "natpmp: mapping {}",
                     mapped ? "result " + std::to_string(mapped->result_code) : mapped.error().message());
    co_return std::nullopt;
  }
  co_return PortMapping{
      .handle = {MappingHandle::NatPmp{.internal_port = port, .external_port = mapped->mapped_port}},
      .label = "natpmp",
      .external = {address->public_address, mapped->mapped_port},
      .internal = {lan, port},
  };
}

}  // namespace

std::string_view map_miss_text(MapMiss miss) {
  switch (miss) {
    case MapMiss::Off: return "off";
    case MapMiss::NoLan: return "nolan";
    // Miss breaks out to the shared return, which also covers a value outside the enum.
    case MapMiss::Miss: break;
  }
  return "miss";
}

std::string_view map_result_label(const PortMapResult& result) {
  return result ? result->label : map_miss_text(result.error());
}

asio::awaitable<std::expected<natpmp::Response, base::Error>> natpmp_map(natpmp::Client& client) {
  // Each NAT-PMP wait gets kNatPmpResponseTimeout from now, and the client resends within that
  // time.
  co_return co_await client.read_response(Clock::now() + kNatPmpResponseTimeout);
}

asio::awaitable<PortMapResult> map_port(std::uint32_t attempts, std::uint16_t port, HostNetwork host) {
  // Off is checked before NoLan, so with UPnP disabled the LAN address is never consulted.
  if (!host.upnp) co_return std::unexpected(MapMiss::Off);
  const auto lan = host.lan;
  if (!lan) co_return std::unexpected(MapMiss::NoLan);
  // An attempts value of 0 still gives one try; attempts = 3 gives at most three tries, with a 250
  // ms pause before the second and the third.
  const auto n = std::max<std::uint32_t>(attempts, 1);
  for (std::uint32_t k = 1; k <= n; ++k) {
    if (k >= 2) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      base::log::info(kTarget, "nat map retry {}/{} udp={}", k, n, port);
    }
    // Both legs run to their own end; neither cancels the other.
    auto [by_upnp, by_natpmp] = co_await (upnp_leg(port, *lan) && natpmp_leg(port, *lan));
    // A NAT-PMP mapping granted beside the UPnP one is left to expire.
    if (by_upnp) co_return std::move(*by_upnp);
    // NAT-PMP is used only when UPnP found nothing on the same attempt.
    if (by_natpmp) co_return std::move(*by_natpmp);
  }
  // Reached only when every attempt ended with neither leg mapping.
  co_return std::unexpected(MapMiss::Miss);
}

asio::awaitable<std::expected<void, base::Error>> renew_port_mapping(PortMapping mapping) {
  // A UPnP lease is renewed by adding the same mapping again with a fresh lease.
  if (const auto* upnp = std::get_if<MappingHandle::Upnp>(&mapping.handle.value)) {
    const std::string description(kMappingDescription);
    auto added = co_await upnp::add_port_mapping(upnp->gateway, upnp->external_port, mapping.internal.ip,
                                                 mapping.internal.port, kMappingLeaseSeconds, description);
    if (!added) co_return std::unexpected(base::Error(added.error()));
    co_return std::expected<void, base::Error>{};
  }
  // Any handle that is not UPnP is taken to be NAT-PMP.
  const auto& pmp = std::get<MappingHandle::NatPmp>(mapping.handle.value);
  // A new client is made for each renewal, so the gateway is looked up again every time.
  auto client = natpmp::Client::create(co_await asio::this_coro::executor);
  if (!client) co_return std::unexpected(client.error());
  if (auto sent = co_await client->send_map_request(pmp.internal_port, pmp.external_port, kMappingLeaseSeconds);
      !sent) {
    co_return std::unexpected(sent.error());
  }
  // Sending is not enough: only the gateway's acceptance renews the lease.
  const auto response = co_await natpmp_map(*client);
  if (!response) co_return std::unexpected(response.error().context("natpmp"));
  if (response->opcode != natpmp::kResponseBit + natpmp::kOpMapUdp || response->result_code != 0) {
    co_return std::unexpected(base::Error("natpmp: result " + std::to_string(response->result_code)));
  }
  co_return std::expected<void, base::Error>{};
}

asio::awaitable<void> remove_port_mapping(PortMapping mapping) {
  if (const auto* upnp = std::get_if<MappingHandle::Upnp>(&mapping.handle.value)) {
    co_await upnp::delete_port_mapping(upnp->gateway, upnp->external_port);
    co_return;
  }
  const auto& pmp = std::get<MappingHandle::NatPmp>(mapping.handle.value);
  auto client = natpmp::Client::create(co_await asio::this_coro::executor);
  if (!client) co_return;
  // A lifetime of 0 asks the gateway to delete the mapping (RFC 6886). No reply is awaited, and a
  // failure to create the client or to send ends the removal quietly.
  co_await client->send_map_request(pmp.internal_port, pmp.external_port, 0);
}

}  // namespace velto::rtc::net
