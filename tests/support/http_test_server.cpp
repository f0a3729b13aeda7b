/*
 * Serves HTTP or HTTPS on a loopback port that the system picks. One thread blocks in accept and
 * gives each connection a worker thread of its own. The worker reads one request, records it, asks
 * the handler for the answer and closes the connection, so the handler can run on several threads
 * at once. Recorded requests and the worker list share one mutex. The destructor sets the stopping
 * flag, wakes the acceptor and joins every worker.
 */
#include "tests/support/http_test_server.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace velto::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpTestServer::Impl {
  Handler handler;
  HttpTestServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;
  // Read by the acceptor and by delayed answers, set only by the destructor.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<HttpRequest> requests;
  // Joined only in the destructor, so every connection's thread stays in this list until then.
  std::vector<std::thread> workers;

  template <typename Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A body over 64 MiB, or any read failure, drops the connection with no answer and no record.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    HttpRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    // Names are lower-cased so that tests can look headers up without regard to case.
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    {
      // Recorded before the handler runs, so requests() already shows a request whose answer is
      // still being delayed.
      std::lock_guard lock(mutex);
      requests.push_back(r);
    }
    const auto answer = handler(r);
    const auto until = std::chrono::steady_clock::now() + answer.delay;
    // The delay is waited out in 10 ms steps so that a stopping server does not sit through it;
    // the answer is still written afterwards.
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 11 is HTTP/1.1. Turning keep-alive off keeps to one request per connection.
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void handle(tcp::socket socket) {
    if (options.tls) {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      serve(stream);
      stream.shutdown(ec);
    } else {
      serve(socket);
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void run() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // The destructor's wake-up connection also lands here, and it is dropped because stopping is
      // checked before anything is served.
      if (stopping || ec) return;
      std::lock_guard lock(mutex);
      workers.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }
};

HttpTestServer::HttpTestServer(Handler handler, HttpTestServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls.use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->tls.use_private_key(asio::buffer(impl_->options.key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port; port() reads the chosen one back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->run(); });
}

HttpTestServer::~HttpTestServer() {
  impl_->stopping = true;
  {
    // Wake the blocking accept with a connection of our own.
    beast::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  }
  impl_->thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::uint16_t HttpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", port());
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace velto::test
