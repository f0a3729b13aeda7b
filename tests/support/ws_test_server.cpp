/*
 * Runs a websocket server for tests on a loopback port with its own io_context thread, plain or
 * TLS, and makes test certificates with the openssl command. The accept loop hands each connection
 * to a coroutine that reads the HTTP upgrade request, applies the handshake mode of that moment,
 * then runs a reader and a writer side by side. Everything the test thread waits for (frames, the
 * request target, the closed flag, the accepted count) sits under one mutex and one condition
 * variable and changes only through notify. Commands to send travel the other way through an
 * unbounded channel whose sender belongs to the latest client only.
 */
#include "tests/support/ws_test_server.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/channel.hpp"
#include "tests/support/child_process.hpp"

namespace velto::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaiting through as_tuple hands back the error code instead of throwing, so each failure just
// ends its coroutine.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs openssl in dir and waits up to 60 s; a time-out or non-zero exit throws, naming the
// subcommand.
void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv, {.cwd = dir});
  const auto status = p.wait_exit(std::chrono::seconds(60));
  if (!status || *status != 0) throw std::runtime_error("openssl " + args[0] + " failed");
}

struct Command {
  enum Kind { Text, Binary, Ping, Close } kind;
  std::string data;
};

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  // "ec:" followed by the path makes req -newkey create keys on the curve whose parameters ecparam
  // writes next, so ecparam must run before any req.
  const std::string ec = "ec:" + (dir / "p256.pem").string();
  run_openssl({"ecparam", "-name", "prime256v1", "-out", "p256.pem"}, dir);
  // A self-signed authority, valid for two days, with no passphrase on its key.
  run_openssl({"req", "-x509", "-newkey", ec, "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
               "/CN=Velto Test CA"},
              dir);
  // Each leaf gets a key and a request, an extension file carrying its subjectAltName, and a
  // signature from the authority; -CAcreateserial creates the serial file on first use.
  auto leaf = [&](const std::string& name, const std::string& san) {
    run_openssl(
        {"req", "-newkey", ec, "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}, dir);
    std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
    run_openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 name + ".pem", "-days", "2", "-extfile", name + ".ext"},
                dir);
  };
  // The server certificate covers localhost and both loopback addresses; the other one names only
  // other.invalid, so a client checking host names refuses it even though its chain is trusted.
  leaf("server", "DNS:localhost,IP:127.0.0.1,IP:::1");
  leaf("other", "DNS:other.invalid");
  return {read_text(dir / "ca.pem"), read_text(dir / "server.pem"), read_text(dir / "server.key"),
          read_text(dir / "other.pem"), read_text(dir / "other.key")};
}

struct WsTestServer::Impl {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  WsTestServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ReceivedFrame> frames;
  std::optional<std::string> target;
  // Set when the reader ends or the TLS handshake fails; cleared when the next client is accepted.
  bool closed = false;
  int accepted = 0;
  // Silent connections stay open because their sockets are held here, never read; only the io
  // thread touches this vector, so it takes no lock.
  std::vector<tcp::socket> silent_sockets;
  // The sender to the newest client's writer; each accept replaces it, so sends always reach the
  // latest client.
  std::optional<base::Sender<Command>> commands;
  // Atomic because set_handshake writes it on the test thread while serve reads it on the io
  // thread.
  std::atomic<WsHandshake> handshake{WsHandshake::Accept};

  // The change runs under the lock and waiters are woken after it is released.
  void notify(auto&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  template <typename Ws>
  asio::awaitable<void> serve(Ws ws, base::Receiver<Command> inbox) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    // The upgrade request is read by hand so the mode can be chosen before any reply; loading the
    // mode after this read means set_handshake affects every client whose request hasn't been read
    // yet.
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kUseTuple); ec) co_return;
    const auto how = handshake.load();
    if (how == WsHandshake::Cut) co_return;  // the socket closes with the stream
    if (how == WsHandshake::Forbid) {
      http::response<http::string_body> refusal(http::status::forbidden, request.version());
      refusal.body() = "forbidden";
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(ws.next_layer(), refusal, kUseTuple);
      co_return;
    }
    // Accepting with the request already parsed finishes the handshake; the target is stored only
    // afterwards, so wait_client sees finished handshakes only.
    if (auto [ec] = co_await ws.async_accept(request, kUseTuple); ec) co_return;
    notify([&] { target = std::string(request.target()); });
    // Writes, in order, each command the channel yields; the text flag is set per frame before
    // each data write.
    auto writer = [](Ws& ws, base::Receiver<Command>& inbox) -> asio::awaitable<void> {
      while (auto cmd = co_await inbox.async_recv()) {
        if (cmd->kind == Command::Ping) {
          co_await ws.async_ping({}, kUseTuple);
        } else if (cmd->kind == Command::Close) {
          co_await ws.async_close(websocket::close_code::normal, kUseTuple);
        } else {
          ws.text(cmd->kind == Command::Text);
          co_await ws.async_write(asio::buffer(cmd->data), kUseTuple);
        }
      }
    };
    auto reader = [this](Ws& ws, bool close_after_first) -> asio::awaitable<void> {
      for (;;) {
        beast::flat_buffer message;
        auto [ec, n] = co_await ws.async_read(message, kUseTuple);
        if (ec) break;
        notify([&] {
          // got_text tells whether the frame just read was text or binary.
          frames.push_back({ws.got_text(), beast::buffers_to_string(message.data()), std::chrono::steady_clock::now()});
        });
        // The exchange makes the close happen after the first frame only; the reader keeps reading
        // so the client's close reply ends the loop.
        if (std::exchange(close_after_first, false)) co_await ws.async_close(websocket::close_code::normal, kUseTuple);
      }
      // Any read error, a close frame included, marks the client closed.
      notify([&] { closed = true; });
    };
    // The stream lives here until both are done: the reader ending cancels the writer.
    co_await (reader(ws, how == WsHandshake::CloseAfterFirst) || writer(ws, inbox));
  }

  void send(Command cmd) {
    std::lock_guard lock(mutex);
    // With no client yet the command is dropped.
    if (commands) (void)commands->try_send(std::move(cmd));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      if (options.silent) {
        notify([&] { ++accepted; });
        silent_sockets.push_back(std::move(socket));
        continue;
      }
      // Each client gets a fresh channel, so commands meant for an earlier client can't reach this
      // one.
      auto [tx, rx] = base::make_unbounded_channel<Command>();
      // One change: a test that saw the count grow finds the new client's state.
      notify([&, tx = std::move(tx)]() mutable {
        ++accepted;
        commands = std::move(tx);
        closed = false;
        target.reset();
      });
      if (options.tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
        asio::co_spawn(
            io,
            [this, stream = std::move(stream), rx = std::move(rx)]() mutable -> asio::awaitable<void> {
              // A failed TLS handshake, for instance a client refusing the certificate, marks the
              // client closed so wait_closed returns.
              if (auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple); hec) {
                notify([&] { closed = true; });
                co_return;
              }
              co_await serve(TlsWs(std::move(stream)), std::move(rx));
            },
            asio::detached);
      } else {
        asio::co_spawn(io, serve(PlainWs(beast::tcp_stream(std::move(socket))), std::move(rx)), asio::detached);
      }
    }
  }
};

WsTestServer::WsTestServer(WsTestServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The option is copied into the atomic that serve reads.
  impl_->handshake = impl_->options.handshake;
  if (impl_->options.tls) {
    impl_->tls.use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->tls.use_private_key(asio::buffer(impl_->options.key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which port() reads back from the bound acceptor.
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The io thread runs until the destructor stops the context.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsTestServer::~WsTestServer() {
  // Stopping the context first lets run() return, so the join can't hang on open connections.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::optional<std::string> WsTestServer::wait_client(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // target is cleared on each accept, so this waits for the handshake of the latest client and
  // returns a copy of its request target.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->target.has_value(); })) return std::nullopt;
  return impl_->target;
}

std::optional<ReceivedFrame> WsTestServer::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Waking on closed ends the wait early, but frames queued before the close are still handed out
  // first; empty comes back only when none is left.
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; });
  if (impl_->frames.empty()) return std::nullopt;
  auto frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

bool WsTestServer::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; });
}

void WsTestServer::send_text(std::string text) { impl_->send({Command::Text, std::move(text)}); }
void WsTestServer::send_binary(std::string data) { impl_->send({Command::Binary, std::move(data)}); }
void WsTestServer::send_ping() { impl_->send({Command::Ping, {}}); }
void WsTestServer::close() { impl_->send({Command::Close, {}}); }

void WsTestServer::set_handshake(WsHandshake handshake) { impl_->handshake = handshake; }

// The count covers every connection since the server started, silent ones included.
bool WsTestServer::wait_accepted(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

int WsTestServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace velto::test
