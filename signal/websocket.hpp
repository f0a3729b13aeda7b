#pragma once
// The websocket connection to the signaling server. The websocket and TLS
// machinery stays inside websocket.cpp; this header only shows connections,
// their two halves and the hooks tests use to shape the network.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "signal/signal_error.hpp"
#include "signal/url.hpp"

namespace velto::signal {

using Endpoint = boost::asio::ip::tcp::endpoint;

// How a connect reaches the network. Everything has a production default;
// tests replace the resolver and the TCP connect to make addresses silent or
// refuse, and add a certificate authority of their own. Nothing here is read
// from the environment or the interface.
struct ConnectHooks {
  // Not an aggregate on purpose: g++ 12 frees brace-initialised aggregate
  // temporaries twice when they are arguments of a co_await'ed call.
  ConnectHooks() {}

  // Host text (IPv6 without brackets) and port to addresses, in the resolver's order.
  std::function<boost::asio::awaitable<std::expected<std::vector<Endpoint>, base::Error>>(std::string, std::uint16_t)>
      resolve;
  // Connects `socket` to one address; returns the failure, if any.
  std::function<boost::asio::awaitable<boost::system::error_code>(boost::asio::ip::tcp::socket&, Endpoint)> connect;
  // A PEM certificate authority trusted in addition to the system's store.
  std::string extra_trusted_ca_pem;
  // Where the system's certificate store is read at each connect (it reads
  // files): the caller's pool for blocking work. Unset, on the caller's own
  // executor, which suits callers with a thread of their own.
  boost::asio::any_io_executor blocking;
  std::chrono::milliseconds per_address_connect{4000};
  // The TLS and websocket handshakes of the direct attempt, per address.
  std::chrono::milliseconds direct_handshake{6000};
  std::chrono::milliseconds fallback{8000};
};

struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind;
  std::string data;
};

class WsConnection;

// The sending half. One write at a time.
class WsSender {
 public:
  explicit WsSender(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
  // From now on a write or close that has not finished after `stall` closes
  // the connection: that write fails, and so does the receiving half's read.
  void limit_writes(std::chrono::milliseconds stall) { stall_ = stall; }
  // Sends one text frame and waits until it is written.
  boost::asio::awaitable<std::expected<void, base::Error>> send_text(std::string text);
  // Sends a close frame without status code or reason; errors are ignored.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<WsConnection> connection_;
  std::optional<std::chrono::milliseconds> stall_;
};

// The receiving half. Pings and pongs are answered and skipped inside.
class WsReceiver {
 public:
  explicit WsReceiver(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
  // The next text or binary message; empty at a close message, the end of
  // the stream or a read error.
  boost::asio::awaitable<std::optional<WsMessage>> next();

 private:
  std::shared_ptr<WsConnection> connection_;
};

struct WsHalves {
  WsSender sender;
  WsReceiver receiver;
};

// The direct attempt (own resolution, IPv4 first, a limit per address, TLS
// and handshake) and, when it fails for any reason, the fallback.
boost::asio::awaitable<std::expected<WsHalves, SignalError>> open_websocket(Url url, ConnectHooks hooks);

// The production resolver: IP literals as they stand, names through the system's resolver.
boost::asio::awaitable<std::expected<std::vector<Endpoint>, base::Error>> system_resolve(std::string host,
                                                                                         std::uint16_t port);

// Addresses sorted stably so that every IPv4 address comes before every IPv6 one.
std::vector<Endpoint> ipv4_first(std::vector<Endpoint> endpoints);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace velto::signal
