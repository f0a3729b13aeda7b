#pragma once
// One HTTP/1.1 request to a router on a fresh connection, bounded as a whole
// by a deadline: connecting, sending and reading the whole answer. The one
// file that compiles Beast for the gateway client.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "rtc/net/upnp/messages.hpp"

namespace velto::rtc::net::upnp {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// Answers larger than this are refused: descriptions and SOAP answers are a
// few kilobytes.
inline constexpr std::size_t kMaxHttpBody = 256 * 1024;

// The router's answer, whatever its status, or an error text ("timeout",
// "connect: ...", ...).
boost::asio::awaitable<std::expected<HttpReply, base::Error>> http_exchange(
    HttpUrl url, HttpRequest request, std::chrono::steady_clock::time_point deadline);

}  // namespace velto::rtc::net::upnp
