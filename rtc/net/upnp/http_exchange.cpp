/*
 * Sends one HTTP request with Boost.Beast over a new TCP connection and reads the whole reply.
 * Setting the tcp_stream's expiry once at the deadline covers connect, write and read together, so
 * a timeout at any step surfaces as beast::error::timeout, which describe reports as just
 * "timeout". The request carries Host from url.authority() and "Connection: close". The parser
 * limits the header to 16 KiB and the body to kMaxHttpBody. The reply is returned with its status
 * whatever that status is; judging it is left to the callers.
 */
#include "rtc/net/upnp/http_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace velto::rtc::net::upnp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string describe(std::string_view step, const boost::system::error_code& ec) {
  // A timeout gives no step name, because the expiry covers all steps.
  if (ec == beast::error::timeout) return "timeout";
  return std::string(step) + ": " + ec.message();
}

}  // namespace

asio::awaitable<std::expected<HttpReply, base::Error>> http_exchange(HttpUrl url, HttpRequest request,
                                                                     std::chrono::steady_clock::time_point deadline) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // The stream closes itself when the deadline passes, whatever it is waiting for.
  stream.expires_at(deadline);

  // url.host is already an IP address, so no name lookup happens.
  auto [cerr] = co_await stream.async_connect(asio::ip::tcp::endpoint(url.host, url.port), tuple);
  if (cerr) co_return std::unexpected(base::Error(describe("connect", cerr)));

  http::request<http::string_body> req;
  // Any method text other than "POST" is sent as GET.
  req.method(request.method == "POST" ? http::verb::post : http::verb::get);
  req.target(url.target);
  req.version(11);
  req.set(http::field::host, url.authority());
  req.set(http::field::connection, "close");
  // req.set replaces fields, so a caller header with the same name overrides Host or Connection.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  // prepare_payload sets Content-Length; a POST with an empty body still gets "Content-Length: 0".
  if (req.method() == http::verb::post || !request.body.empty()) {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }
  auto [werr, written] = co_await http::async_write(stream, req, tuple);
  if (werr) co_return std::unexpected(base::Error(describe("send", werr)));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  // A reply over either limit fails the read and comes back as a "receive: ..." error.
  parser.body_limit(kMaxHttpBody);
  auto [rerr, read] = co_await http::async_read(stream, buffer, parser, tuple);
  // A server that closes instead of sending a length ends the body there.
  if (rerr && !(rerr == http::error::end_of_stream && parser.is_done())) {
    co_return std::unexpected(base::Error(describe("receive", rerr)));
  }
  auto response = parser.release();
  boost::system::error_code ignored;
  // The shutdown error is ignored because the reply has already been read in full.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return HttpReply{.status = response.result_int(), .body = std::move(response.body())};
}

}  // namespace velto::rtc::net::upnp
