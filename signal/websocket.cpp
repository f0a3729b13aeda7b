// The only file that sees the websocket and TLS libraries: they are heavy to
// compile, so everything else goes through websocket.hpp.
#include "signal/websocket.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace velto::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Log target for this file's messages.
constexpr std::string_view kTarget = "velto_signal";
// Completions deliver the error code in a tuple instead of throwing, so each failure becomes a
// base::Error value.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Resolution, SNI and certificate checks need the bare IPv6 address without the brackets host_text
// adds.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The Host header: the host, and the port when it is not the scheme's default.
std::string host_header(const Url& url) {
  auto host = url.host_text();
  if (url.port()) host += fmt::format(":{}", *url.port());
  return host;
}

template <typename Ws>
void prepare(Ws& ws, std::optional<std::chrono::milliseconds> handshake_limit) {
  // Starts from Beast's suggested client timeouts and overrides only the handshake one; the idle
  // timeout stays as suggested.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  if (handshake_limit) timeouts.handshake_timeout = *handshake_limit;
  ws.set_option(timeouts);
  // The client adds no header of its own: no user agent, no origin.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

}  // namespace

// One websocket, plain or TLS, shared through shared_ptr by a WsSender and a WsReceiver, so a read
// and a write can both be waiting while the Watchdog may close the socket under them.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(std::variant<PlainWs, TlsWs> ws) : ws_(std::move(ws)) {}

  asio::awaitable<std::expected<void, base::Error>> write_text(std::string text,
                                                               std::optional<std::chrono::milliseconds> stall) {
    // Lives for the whole write; its destructor at co_return marks the write finished and cancels
    // the timer.
    Watchdog watchdog(*this, stall);
    auto [ec, n] = co_await std::visit(
        [&](auto& ws) {
          // Every frame written is a text frame.
          ws.text(true);
          return ws.async_write(asio::buffer(text), kUseTuple);
        },
        ws_);
    (void)n;
    // The stall is reported before ec, since the error of an aborted socket would not name the
    // cause.
    if (watchdog.fired())
      co_return std::unexpected(base::Error(fmt::format("write stalled for {} ms", stall->count())));
    if (ec) co_return std::unexpected(base::Error(ec.message()));
    co_return std::expected<void, base::Error>{};
  }

  asio::awaitable<void> close(std::optional<std::chrono::milliseconds> stall) {
    Watchdog watchdog(*this, stall);
    // Close errors are dropped; the watchdog still bounds how long the close may wait.
    co_await std::visit([](auto& ws) { return ws.async_close(websocket::close_code::none, kUseTuple); }, ws_);
  }

  asio::awaitable<std::optional<WsMessage>> read() {
    // The buffer is reused, so it is cleared to keep one message's bytes from prefixing the next.
    buffer_.clear();
    auto [ec, n] = co_await std::visit([&](auto& ws) { return ws.async_read(buffer_, kUseTuple); }, ws_);
    (void)n;
    if (ec) co_return std::nullopt;  // a close message, the end of the stream or a read error
    const bool text = std::visit([](auto& ws) { return ws.got_text(); }, ws_);
    co_return WsMessage{text ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                        beast::buffers_to_string(buffer_.data())};
  }

 private:
  // Closes the socket when one write step has not finished in time. The
  // stream's own timeouts cannot serve: they cover reads as well, and the
  // reader always waits on one.
  class Watchdog {
   public:
    Watchdog(WsConnection& connection, std::optional<std::chrono::milliseconds> stall)
        : timer_(connection.executor()), state_(std::make_shared<State>()) {
      if (!stall) return;
      timer_.expires_after(*stall);
      // The handler holds State by shared_ptr and the connection only weakly, so it may run after
      // the Watchdog and the write are gone, or after the connection is destroyed, without
      // touching freed memory or keeping the connection alive.
      timer_.async_wait([state = state_, weak = connection.weak_from_this(), stall](boost::system::error_code ec) {
        // A write that finished just as the timer fell due keeps its connection.
        if (ec || state->finished) return;
        state->fired = true;
        if (auto alive = weak.lock()) {
          base::log::warn(kTarget, "signaling write stalled for {} ms; dropping the connection", stall->count());
          alive->abort();
        }
      });
    }
    ~Watchdog() {
      // finished is set before cancel because a handler whose timer already expired is not
      // cancelled and must see it.
      state_->finished = true;
      timer_.cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool fired() const { return state_->fired; }

   private:
    struct State {
      bool finished = false;
      bool fired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
  };

  asio::any_io_executor executor() {
    return std::visit([](auto& ws) -> asio::any_io_executor { return ws.get_executor(); }, ws_);
  }
  // Every pending operation of both halves fails at once.
  void abort() {
    // Closing the lowest TCP layer, beneath TLS and websocket framing.
    std::visit([](auto& ws) { beast::get_lowest_layer(ws).close(); }, ws_);
  }

  std::variant<PlainWs, TlsWs> ws_;
  beast::flat_buffer buffer_;
};

asio::awaitable<std::expected<void, base::Error>> WsSender::send_text(std::string text) {
  co_return co_await connection_->write_text(std::move(text), stall_);
}

asio::awaitable<void> WsSender::close() { co_await connection_->close(stall_); }

asio::awaitable<std::optional<WsMessage>> WsReceiver::next() { co_return co_await connection_->read(); }

namespace {

using Connected = std::expected<std::shared_ptr<WsConnection>, base::Error>;

// TLS (for wss) and the websocket opening handshake over a connected socket.
// With a limit, both handshakes together must finish within it.
asio::awaitable<Connected> handshake(tcp::socket socket, Url url, ssl::context& tls,
                                     std::optional<std::chrono::milliseconds> limit) {
  beast::tcp_stream stream(std::move(socket));
  // One deadline on the TCP stream covers TLS and websocket handshakes together; expires_never
  // clears it after success so idle waits do not time out.
  if (limit) stream.expires_after(*limit);
  const auto host = url.host_text();
  const auto target = url.request_target();
  // Every scheme other than "ws" takes the TLS path.
  if (url.scheme() == "ws") {
    PlainWs ws(std::move(stream));
    prepare(ws, limit);
    auto [ec] = co_await ws.async_handshake(host_header(url), target, kUseTuple);
    if (ec) co_return std::unexpected(base::Error(ec.message()));
    beast::get_lowest_layer(ws).expires_never();
    co_return std::make_shared<WsConnection>(std::variant<PlainWs, TlsWs>(std::in_place_type<PlainWs>, std::move(ws)));
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), tls);
  const auto name = strip_brackets(host);
  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(name, not_an_address);
  const bool is_address = !not_an_address;
  // Server names are sent for domains only; addresses are checked against the certificate's IP entries.
  if (!is_address) SSL_set_tlsext_host_name(tls_stream.native_handle(), name.c_str());
  tls_stream.set_verify_mode(ssl::verify_peer);
  // The peer must chain to the system store or the extra authority and match the name given.
  tls_stream.set_verify_callback(ssl::host_name_verification(name));
  if (auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kUseTuple); ec) {
    co_return std::unexpected(base::Error(ec.message()));
  }
  TlsWs ws(std::move(tls_stream));
  prepare(ws, limit);
  auto [ec] = co_await ws.async_handshake(host_header(url), target, kUseTuple);
  if (ec) co_return std::unexpected(base::Error(ec.message()));
  beast::get_lowest_layer(ws).expires_never();
  co_return std::make_shared<WsConnection>(std::variant<PlainWs, TlsWs>(std::in_place_type<TlsWs>, std::move(ws)));
}

asio::awaitable<boost::system::error_code> plain_connect(tcp::socket& socket, Endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kUseTuple);
  co_return ec;
}

asio::awaitable<Connected> connect_direct(Url url, const ConnectHooks& hooks, ssl::context& tls) {
  const auto host = url.host_text();
  // A URL with neither an explicit port nor a default gives port 0.
  const auto port = url.port_or_default().value_or(0);
  // (g++ 12 mishandles co_await inside a conditional expression: keep them apart.)
  std::expected<std::vector<Endpoint>, base::Error> resolved;
  if (hooks.resolve) {
    resolved = co_await hooks.resolve(strip_brackets(host), port);
  } else {
    resolved = co_await system_resolve(strip_brackets(host), port);
  }
  if (!resolved) co_return std::unexpected(resolved.error());
  // IPv4 addresses are tried before IPv6, each group in resolver order.
  const auto endpoints = ipv4_first(std::move(*resolved));
  if (endpoints.empty()) co_return std::unexpected(base::Error(std::string("no address")));
  auto ex = co_await asio::this_coro::executor;
  for (const auto& endpoint : endpoints) {
    base::log::info(kTarget, "signaling tcp {} (sni={})", endpoint_text(endpoint), host);
    tcp::socket socket(ex);
    // Each address gets its own timer of per_address_connect.
    asio::steady_timer limit(ex, hooks.per_address_connect);
    auto connect = hooks.connect ? hooks.connect(socket, endpoint) : plain_connect(socket, endpoint);
    auto wait = limit.async_wait(kUseTuple);
    // The || operator runs both and cancels the loser; index 0 holds connect's error code, index 1
    // means the timer finished first.
    auto outcome = co_await (std::move(connect) || std::move(wait));
    if (outcome.index() == 1 || std::get<0>(outcome)) continue;  // silent or refused: the next address
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm so small signaling frames go out at once; a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    // The first address that accepts decides the attempt.
    co_return co_await handshake(std::move(socket), url, tls, hooks.direct_handshake);
  }
  co_return std::unexpected(base::Error(std::string("every address failed")));
}

// Uses Asio's resolver and range connect, with no hooks, per-address timer or handshake limit;
// open_websocket's overall timer bounds it.
asio::awaitable<Connected> connect_fallback(Url url, ssl::context& tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(strip_brackets(url.host_text()),
                                                       std::to_string(url.port_or_default().value_or(0)), kUseTuple);
  if (ec) co_return std::unexpected(base::Error(ec.message()));
  tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, kUseTuple);
  (void)endpoint;
  if (cec) co_return std::unexpected(base::Error(cec.message()));
  co_return co_await handshake(std::move(socket), url, tls, std::nullopt);
}

// The client's TLS context: the system's certificate store (read from its
// files) and the extra authority, if any.
std::shared_ptr<ssl::context> make_trust(const std::string& extra_ca_pem) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!extra_ca_pem.empty()) {
    boost::system::error_code ec;
    // A malformed extra PEM is ignored, leaving the system store alone.
    tls->add_certificate_authority(asio::buffer(extra_ca_pem), ec);
  }
  return tls;
}

}  // namespace

std::vector<Endpoint> ipv4_first(std::vector<Endpoint> endpoints) {
  // stable_partition keeps the resolver's order inside each family.
  std::ranges::stable_partition(endpoints, [](const Endpoint& e) { return e.address().is_v4(); });
  return endpoints;
}

std::string endpoint_text(const Endpoint& endpoint) {
  // IPv6 addresses are bracketed so the port's colon stays distinct.
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<std::expected<std::vector<Endpoint>, base::Error>> system_resolve(std::string host,
                                                                                  std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // A literal address skips DNS and yields one endpoint.
  if (!ec) co_return std::vector<Endpoint>{Endpoint(address, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kUseTuple);
  if (rec) co_return std::unexpected(base::Error(rec.message()));
  std::vector<Endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

asio::awaitable<std::expected<WsHalves, SignalError>> open_websocket(Url url, ConnectHooks hooks) {
  std::shared_ptr<ssl::context> trust;
  // Loads the trust store off the caller's thread when a pool is given, then tries connect_direct;
  // only if that fails does connect_fallback run against the hooks.fallback timer. trust keeps the
  // shared context alive through both attempts.
  if (hooks.blocking) {
    // Made a local first: g++ 12 mishandles temporaries inside a co_await expression.
    auto loading = base::run_blocking(hooks.blocking, [&pem = hooks.extra_trusted_ca_pem] { return make_trust(pem); });
    auto loaded = co_await std::move(loading);
    // The pool drops its jobs only while the program shuts down.
    if (!loaded) co_return std::unexpected(SignalError::io("certificate store load abandoned"));
    trust = std::move(*loaded);
  } else {
    trust = make_trust(hooks.extra_trusted_ca_pem);
  }
  ssl::context& tls = *trust;
  // Both halves hold the same connection, which lives while either does.
  auto make_halves = [](const std::shared_ptr<WsConnection>& c) { return WsHalves{WsSender(c), WsReceiver(c)}; };

  if (auto direct = co_await connect_direct(url, hooks, tls)) co_return make_halves(*direct);
  // The direct attempt's failure is not reported: the fallback decides.
  asio::steady_timer limit(co_await asio::this_coro::executor, hooks.fallback);
  auto outcome = co_await (connect_fallback(url, tls) || limit.async_wait(kUseTuple));
  if (outcome.index() == 1) {
    // The URL is redacted so credentials stay out of the error text.
    co_return std::unexpected(SignalError::protocol(fmt::format("timeout connecting to {}", url.redacted())));
  }
  auto& fallback = std::get<0>(outcome);
  if (!fallback) co_return std::unexpected(SignalError::websocket(fallback.error().message()));
  co_return make_halves(*fallback);
}

}  // namespace velto::signal
