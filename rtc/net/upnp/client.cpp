/*
 * Implements the UPnP gateway client on Asio coroutines. search_gateway multicasts one SSDP search
 * from an ephemeral IPv4 port, then reads answers until kSearchTimeout. For each answer carrying a
 * LOCATION it runs read_gateway, which fetches the root description, picks the WANIPConnection
 * service and parses its control URL. When the service description can be fetched, read_gateway
 * also records whether it lists AddAnyPortMapping. The resulting Gateway is passed by value to
 * each action function; each builds its arguments and goes through soap_call, which posts the SOAP
 * request over http_exchange and sorts failures into Unanswered or Refused.
 */
#include "rtc/net/upnp/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "rtc/net/udp_deadline.hpp"
#include "rtc/net/upnp/http_exchange.hpp"

namespace velto::rtc::net::upnp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "velto_rtc::nat";
// Random external ports come from the dynamic range.
constexpr std::uint16_t kRandomPortLow = 32768;

// The description of a device or service, fetched within the search's deadline.
asio::awaitable<std::expected<std::string, base::Error>> fetch(HttpUrl url, Clock::time_point deadline) {
  // Arguments of a coroutine call are named locals, never temporaries:
  // g++ 12 destroys a temporary class argument of a co_await'ed call wrongly.
  HttpRequest request;
  // The same deadline bounds the whole exchange, so every fetch for one device shares what is left
  // of the search's time.
  auto reply = co_await http_exchange(std::move(url), std::move(request), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  // Any status other than 200 is an error named by its code, for example "http 404".
  if (reply->status != 200) co_return std::unexpected(base::Error(fmt::format("http {}", reply->status)));
  co_return std::move(reply->body);
}

// Reads one gateway from a search answer's LOCATION.
asio::awaitable<std::expected<Gateway, base::Error>> read_gateway(std::string location, Clock::time_point deadline) {
  // The raw LOCATION text is kept as well, because parse_root_description resolves relative
  // service URLs against it.
  const auto description_url = parse_http_url(location);
  if (!description_url) co_return std::unexpected(base::Error("bad location " + location));
  const auto description = co_await fetch(*description_url, deadline);
  // Wrapping the error in the "description" context tells a fetch failure apart from the parse
  // failures below.
  if (!description) co_return std::unexpected(description.error().context("description"));
  const auto service = parse_root_description(*description, location);
  // parse_root_description returns nothing when there is no WANIPConnection service or when its
  // control or description URL cannot be resolved.
  if (!service) co_return std::unexpected(base::Error("no WANIPConnection service"));
  const auto control = parse_http_url(service->control_url);
  if (!control) co_return std::unexpected(base::Error("bad control url " + service->control_url));
  Gateway gateway{.control = *control, .service_type = service->service_type};
  // Without its service description the gateway is still usable; it then
  // maps other ports by AddPortMapping alone.
  if (const auto scpd_url = parse_http_url(service->scpd_url)) {
    // An unparseable or unreachable service description leaves add_any_port_mapping false, so
    // add_any_port_mapping takes its AddPortMapping retry loop.
    if (const auto scpd = co_await fetch(*scpd_url, deadline)) {
      gateway.add_any_port_mapping = scpd_lists_action(*scpd, "AddAnyPortMapping");
    }
  }
  co_return gateway;
}

// Calls one action and returns the router's answer body when it succeeded.
// `action` is one of the literal action names.
asio::awaitable<std::expected<std::string, ActionError>> soap_call(Gateway gateway, std::string_view action,
                                                                   SoapArgs args) {
  HttpRequest request{
      .method = "POST",
      .headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  {"SOAPAction", fmt::format("\"{}#{}\"", gateway.service_type, action)}},
      .body = soap_request_body(action, gateway.service_type, args),
  };
  // Each SOAP call gets its own kSoapTimeout, counted from now, independent of any earlier search
  // deadline.
  const auto deadline = Clock::now() + kSoapTimeout;
  auto reply = co_await http_exchange(gateway.control, std::move(request), deadline);
  if (!reply) {
    // Connect, send, receive and timeout failures all count as Unanswered, prefixed with the
    // action name.
    co_return std::unexpected(ActionError(ActionErrorKind::Unanswered, reply.error().context(action).message()));
  }
  if (reply->status != 200) {
    // A fault body with a numeric errorCode, for example 123, gives "AddPortMapping: upnp error
    // 123"; without one the text is "AddPortMapping: http 500" for a 500 reply.
    const auto code = soap_error_code(reply->body);
    co_return std::unexpected(
        ActionError(ActionErrorKind::Refused, code ? fmt::format("{}: upnp error {}", action, *code)
                                                   : fmt::format("{}: http {}", action, reply->status)));
  }
  co_return std::move(reply->body);
}

// The order of the arguments is the order soap_request_body writes the elements. An empty
// NewRemoteHost asks for the mapping to apply to any remote host.
SoapArgs mapping_args(std::uint16_t external_port, Ipv4 lan, std::uint16_t internal_port, std::uint32_t lease,
                      const std::string& description) {
  return {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", "UDP"},
      {"NewInternalPort", std::to_string(internal_port)},
      {"NewInternalClient", lan.to_string()},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", description},
      {"NewLeaseDuration", std::to_string(lease)},
  };
}

std::uint16_t random_external_port() {
  // The span is 65536 − 32768 = 32768, so a draw below it puts the port in 32768..65535, which
  // still fits a uint16_t.
  return static_cast<std::uint16_t>(kRandomPortLow + base::random_below(65536u - kRandomPortLow));
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Rejects an empty string, trailing characters, a leading sign or space, anything over 65535
  // (from_chars reports out of range) and the port 0.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

asio::awaitable<std::expected<Gateway, base::Error>> search_gateway() {
  const auto deadline = Clock::now() + kSearchTimeout;
  // The socket is bound to port 0, so answers come back to an ephemeral port on any local IPv4
  // address.
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) co_return std::unexpected(base::Error("ssdp socket: " + ec.message()));
  const auto request = ssdp_search_request();
  const asio::ip::udp::endpoint group(asio::ip::make_address_v4(kSsdpAddress), kSsdpPort);
  // The search is sent once; there is no resend within the deadline.
  auto [serr, sent] = co_await socket.async_send_to(asio::buffer(request), group, asio::as_tuple(asio::use_awaitable));
  if (serr) co_return std::unexpected(base::Error("ssdp send: " + serr.message()));

  std::array<char, 2048> buffer{};
  std::string last_error = "no answer";
  while (Clock::now() < deadline) {
    asio::ip::udp::endpoint from;
    // Each wait is capped at kSingleResponseTimeout but never runs past the overall deadline. For
    // example, 1.8 s into a 2 s search the wait is 200 ms.
    const auto n = co_await receive_from_until(socket, asio::buffer(buffer), from,
                                               std::min(deadline, Clock::now() + kSingleResponseTimeout));
    if (!n) {
      // A single quiet interval ends the search even when overall time remains; any other receive
      // error aborts it.
      if (n.error() == asio::error::timed_out) break;
      co_return std::unexpected(base::Error("ssdp receive: " + n.error().message()));
    }
    const auto location = ssdp_location(std::string_view(buffer.data(), *n));
    // Answers without a 200 status line or a LOCATION header are skipped silently.
    if (!location) continue;
    // The description fetches share the search's deadline, so a slow device can use up the time
    // left for others.
    auto gateway = co_await read_gateway(*location, deadline);
    if (gateway) co_return std::move(*gateway);
    // Another device may still answer; remember why this one did not do.
    last_error = gateway.error().message();
    base::log::debug(kTarget, "upnp device at {} skipped: {}", from.address().to_string(), base::clip(last_error));
  }
  // "no answer" remains the reason when no answer ever led to a gateway attempt.
  co_return std::unexpected(base::Error("ssdp: " + last_error));
}

asio::awaitable<std::expected<void, ActionError>> add_port_mapping(Gateway gateway, std::uint16_t external_port,
                                                                   Ipv4 lan, std::uint16_t internal_port,
                                                                   std::uint32_t lease_seconds,
                                                                   std::string description) {
  auto args = mapping_args(external_port, lan, internal_port, lease_seconds, description);
  auto reply = co_await soap_call(std::move(gateway), std::string_view("AddPortMapping"), std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ActionError>{};
}

asio::awaitable<std::expected<std::uint16_t, ActionError>> add_any_port_mapping(Gateway gateway, Ipv4 lan,
                                                                                std::uint16_t internal_port,
                                                                                std::uint32_t lease_seconds,
                                                                                std::string description) {
  // With AddAnyPortMapping the random port is only a suggestion; the router returns the port it
  // reserved in NewReservedPort.
  if (gateway.add_any_port_mapping) {
    auto args = mapping_args(random_external_port(), lan, internal_port, lease_seconds, description);
    auto reply = co_await soap_call(gateway, std::string_view("AddAnyPortMapping"), std::move(args));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const auto reserved = soap_value(*reply, "NewReservedPort");
    // A missing, non-numeric or zero NewReservedPort counts as Refused even though the call itself
    // succeeded.
    const auto port = reserved ? parse_port(*reserved) : std::nullopt;
    if (!port)
      co_return std::unexpected(ActionError(ActionErrorKind::Refused, "AddAnyPortMapping: no NewReservedPort"));
    co_return *port;
  }
  // This placeholder is returned only if the loop below runs no iteration.
  ActionError last(ActionErrorKind::Unanswered, "AddPortMapping: no port tried");
  // Tries up to kRandomPortTries distinct draws. A Refused answer, for instance because a port is
  // taken, moves on to the next random port.
  for (int i = 0; i < kRandomPortTries; ++i) {
    const auto port = random_external_port();
    auto added = co_await add_port_mapping(gateway, port, lan, internal_port, lease_seconds, description);
    if (added) co_return port;
    last = std::move(added.error());
    // A router that did not answer will not answer the next port either.
    if (last.kind() == ActionErrorKind::Unanswered) break;
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<std::expected<asio::ip::address, ActionError>> get_external_ip(Gateway gateway) {
  SoapArgs args;
  // GetExternalIPAddress takes no arguments, so the body holds only the empty action element.
  auto reply = co_await soap_call(std::move(gateway), std::string_view("GetExternalIPAddress"), std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto text = soap_value(*reply, "NewExternalIPAddress");
  boost::system::error_code ec;
  // make_address accepts both IPv4 and IPv6 text. A missing value or one that fails to parse is
  // reported as Refused.
  const auto ip = text ? asio::ip::make_address(*text, ec) : asio::ip::address{};
  if (!text || ec) {
    co_return std::unexpected(ActionError(ActionErrorKind::Refused, "GetExternalIPAddress: no address"));
  }
  co_return ip;
}

asio::awaitable<std::expected<void, ActionError>> delete_port_mapping(Gateway gateway, std::uint16_t external_port) {
  // The protocol is always UDP, matching the mappings that mapping_args creates.
  SoapArgs args{{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}};
  auto reply = co_await soap_call(std::move(gateway), std::string_view("DeletePortMapping"), std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ActionError>{};
}

}  // namespace velto::rtc::net::upnp
