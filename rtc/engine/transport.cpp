// The start's network: the shared ICE port, the router mapping and the STUN
// probe that tell how viewers reach it, and the session's mux over it.

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/net/port_mapping.hpp"
#include "rtc/net/srflx_probe.hpp"
#include "rtc/net/udp_bind.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"

namespace velto::rtc::engine {

namespace {

using Socket = boost::asio::ip::udp::socket;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint32_t kMapAttempts = 3;
constexpr std::uint8_t kProbeRounds = 3;

// The bound port as the socket reports it, or a "udp local" error when the endpoint cannot be
// read.
std::expected<std::uint16_t, EngineError> local_port(const Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return std::unexpected(EngineError("udp local", ec.message()));
  return endpoint.port();
}

// The router answered with a mapping, or the probe says the port is seen
// differently from outside: a stale NAT entry or a remapping NAT.
bool looks_stale(const rtc::net::PortMapResult& mapping, const rtc::net::SrflxProbe& probe, std::uint16_t port) {
  // A router mapping wins over anything the probe saw, so a mapped port is never replaced.
  if (mapping) return false;
  // The Edm class counts as stale by itself, whatever ports the servers reported.
  if (probe.mapping_class == rtc::net::MappingClass::Edm) return true;
  // Otherwise stale when any server that reported a mapped address saw another port: local 50000
  // seen as 50000 passes, seen as 61234 does not.
  return std::ranges::any_of(
      probe.servers, [port](const rtc::net::StunServerResult& s) { return s.mapped && s.mapped->port != port; });
}

std::expected<std::shared_ptr<webrtc::Api>, EngineError> build_api_on(const std::shared_ptr<webrtc::ice::UdpMux>& mux,
                                                                      media::VideoCodec codec, bool main_first) {
  auto api = build_webrtc_api(mux, codec, main_first);
  if (!api) return std::unexpected(EngineError(api.error().message()));
  return std::move(*api);
}

}  // namespace

rtc::net::StunProbeConfig Engine::stun_config() const {
  // With no configured STUN URLs the config is built from `blocking` alone.
  if (services.stun_urls.empty()) return rtc::net::StunProbeConfig(blocking);
  return rtc::net::StunProbeConfig(blocking, services.stun_urls);
}

boost::asio::awaitable<rtc::net::PortMapResult> Engine::map_router_port(std::uint16_t port) {
  // A configured map_port service takes the place of the router call.
  if (services.map_port) co_return co_await services.map_port(kMapAttempts, port);
  co_return co_await rtc::net::map_port(kMapAttempts, port);
}

boost::asio::awaitable<std::expected<Engine::PortChoice, EngineError>> Engine::choose_udp_port() {
  // Starts as an error with an empty message; each branch below assigns it before it is read.
  std::expected<Socket, base::Error> bound = std::unexpected(base::Error(std::string()));
  // The kept port is tried first; if it cannot be bound, the socket falls back to an ephemeral
  // port instead of failing.
  if (kept_udp_port != 0) {
    bound = rtc::net::bind_ice_udp(executor, kept_udp_port);
    if (bound) {
      base::log::info(kTransportTarget, "udp mux kept port {}", kept_udp_port);
    } else {
      base::log::warn(kTransportTarget, "udp port {} unavailable ({}); binding ephemeral", kept_udp_port,
                      bound.error().message());
      bound = rtc::net::bind_ice_udp(executor, 0);
    }
  } else {
    bound = rtc::net::bind_ice_udp(executor, 0);
  }
  if (!bound) co_return std::unexpected(EngineError(bound.error().message()));

  auto socket = std::make_shared<Socket>(std::move(*bound));
  auto port = local_port(*socket);
  if (!port) co_return std::unexpected(port.error());

  // Nothing else reads the socket until the mux is made over it, so the
  // probe reads it directly.
  auto [mapping, probe] = co_await (map_router_port(*port) &&
                                    rtc::net::discover_srflx(nullptr, socket, *port, kProbeRounds, stun_config()));
  // The router mapping and the STUN probe above ran together and both completed before the choice
  // is built from them.
  PortChoice choice{
      .socket = std::move(socket), .port = *port, .mapping = std::move(mapping), .probe = std::move(probe)};

  // The fresh port replaces the first one only when its bind succeeds, it is a different port, and
  // its new probe has a chosen result; otherwise the first socket and probe stay.
  if (looks_stale(choice.mapping, choice.probe, choice.port)) {
    auto fresh = rtc::net::bind_ice_udp(executor, 0);
    if (fresh) {
      auto fresh_socket = std::make_shared<Socket>(std::move(*fresh));
      const auto fresh_port = local_port(*fresh_socket);
      // The same port back would only probe the same NAT state again.
      if (fresh_port && *fresh_port != choice.port) {
        auto again = co_await rtc::net::discover_srflx(nullptr, fresh_socket, *fresh_port, kProbeRounds, stun_config());
        if (again.chosen) {
          base::log::info(kTransportTarget,
                          "udp port {} had stale/remapped NAT state; switched to fresh ephemeral port {}", choice.port,
                          *fresh_port);
          choice.socket = std::move(fresh_socket);
          choice.port = *fresh_port;
          choice.probe = std::move(again);
        }
      }
    }
  }
  // The port is kept for the next start only when the router mapped it; 0 makes the next start
  // bind an ephemeral port.
  kept_udp_port = choice.mapping ? choice.port : 0;
  co_return choice;
}

boost::asio::awaitable<std::expected<NatState, EngineError>> Engine::open_transport() {
  auto chosen = co_await choose_udp_port();
  if (!chosen) co_return std::unexpected(chosen.error());
  auto& choice = *chosen;
  // From here the mux reads the socket, so the probe above must be done before this.
  auto opened = open_session_mux(choice.socket, services.mux);
  auto api = services.build_api ? services.build_api(opened.udp_mux, codec, main_first())
                                : build_api_on(opened.udp_mux, codec, main_first());
  // The caller gets no NatState on failure, so the mux opened above is closed here.
  if (!api) {
    opened.udp_mux->close();
    co_return std::unexpected(api.error());
  }
  // Built with the chosen port and the current time, then updated with the mapping and probe
  // result that chose it.
  NatState state(std::move(opened.mux_socket), std::move(opened.udp_mux), std::move(*api), choice.port, now());
  state.update(choice.mapping, choice.probe, now());
  co_return std::move(state);
}

std::expected<std::shared_ptr<webrtc::Api>, EngineError> Engine::build_api(media::VideoCodec for_codec,
                                                                           bool for_main_first) {
  // Builds another API over the existing mux; it dereferences `nat`, so it must only be called
  // once the transport is open.
  if (services.build_api) return services.build_api(nat->udp_mux, for_codec, for_main_first);
  return build_api_on(nat->udp_mux, for_codec, for_main_first);
}

}  // namespace velto::rtc::engine
