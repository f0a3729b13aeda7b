// The engine against a signaling server that stops reading: it takes the
// hello, answers with a welcome and then reads nothing more, with small
// socket buffers on both ends, so that the host's writes soon make no
// progress. The engine must go on serving its commands and the server's
// messages meanwhile, and drop the link (then rejoin) once the writer has
// been stuck for its limit.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/rtc/engine/engine_harness.hpp"

namespace velto::rtc::engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::EngineHarness;
using test::start_params;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The kernel doubles it and, once it is set, no longer grows it.
constexpr int kSocketBuffer = 4096;

class StallingServer {
 public:
  StallingServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Accepted sockets take the listener's receive buffer.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer));
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  // The hellos read so far, one per connection.
  std::vector<std::string> hellos() {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  // A text frame to every connection (the server still writes).
  void send_all(std::string text) {
    asio::post(io_, [this, text = std::move(text)] {
      for (auto& ws : sessions_) asio::co_spawn(io_, write(ws, text), asio::detached);
    });
  }

 private:
  using Ws = beast::websocket::stream<tcp::socket>;

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(io_, session(std::make_shared<Ws>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Ws> ws) {
    if (auto [ec] = co_await ws->async_accept(kUseTuple); ec) co_return;
    beast::flat_buffer buffer;
    if (auto [ec, n] = co_await ws->async_read(buffer, kUseTuple); ec) co_return;
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(beast::buffers_to_string(buffer.data()));
    }
    co_await write(ws, fmt::format(R"({{"t":"welcome","peer_id":"h1","room":"ABC123","role":"host","peers":[],)"
                                   R"("ice":{{"ice_servers":[]}},"resume":"tok{}"}})",
                                   sessions_.size() + 1));
    // From here on nothing is read: the connection stays open, unread.
    sessions_.push_back(std::move(ws));
  }

  static asio::awaitable<void> write(std::shared_ptr<Ws> ws, std::string text) {
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), kUseTuple);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<Ws>> sessions_;  // the server's thread only
  std::mutex mutex_;
  std::vector<std::string> hellos_;
  std::thread thread_;
};

// The host's end with a small send buffer too.
asio::awaitable<boost::system::error_code> small_buffer_connect(tcp::socket& socket, signal::Endpoint endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  if (ec) co_return ec;
  auto [connect_ec] = co_await socket.async_connect(endpoint, kUseTuple);
  co_return connect_ec;
}

// Far more than the sockets, the writer's channel and its frames hold.
std::size_t say_a_lot(EngineHarness& h, int messages) {
  return h.on_engine([messages](Engine& e) {
    for (int i = 0; i < messages; ++i) {
      (void)e.send_signal(core::ClientMsg::Offer{fmt::format("v{}", i), std::string(4000, 'a')});
    }
    return e.signal_tx ? e.signal_tx->backlog() : 0;
  });
}

EngineHarness stalled_engine(std::chrono::milliseconds write_stall) {
  return EngineHarness([write_stall](EngineServices& s) {
    s.connect.connect = small_buffer_connect;
    s.writer.write_stall = write_stall;
  });
}

TEST(EngineSignalStall, AServerThatStopsReadingHoldsNeitherCommandsNorItsOwnMessages) {
  StallingServer server;
  // No stall limit within the test: the writer stays stuck throughout.
  auto h = stalled_engine(std::chrono::hours(1));
  h.send(EngineCommand::Start{start_params(server.url())});
  h.next_of<EngineEvent::Joined>();
  EXPECT_GT(say_a_lot(h, 300), 0u);

  // The server's messages and the viewers' reports are still handled, the
  // stuck writer notwithstanding.
  server.send_all(R"({"t":"peer_left","peer_id":"v1"})");
  EXPECT_TRUE(h.viewers->wait_server_msg());
  h.on_engine(
      [](Engine& e) { (void)e.links.hint_tx.try_send(PeerHint{.peer_id = "v1", .hint = PeerHint::KeyFrame{}}); });
  EXPECT_TRUE(h.media->wait_call("feedback"));
  EXPECT_GT(h.on_engine([](Engine& e) { return e.signal_tx->backlog(); }), 0u);
  // So is the stop: its goodbye waits behind the rest, for the writer.
  h.send(EngineCommand::Stop{});
  EXPECT_EQ(h.next_of<EngineEvent::Ended>(), EngineEvent::Ended{1});
}

TEST(EngineSignalStall, AStuckWriterDropsTheLinkAndTheEngineRejoinsWithTheResumeToken) {
  struct Case {
    const char* name;
    std::chrono::milliseconds write_stall;
    int messages;
  };
  const Case cases[] = {
      {"a write that makes no progress for the limit", 500ms, 300},
      {"more waiting than the backlog holds", std::chrono::hours(1), SignalOutbox::kBacklogLimit + 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server;
    auto h = stalled_engine(c.write_stall);
    h.send(EngineCommand::Start{start_params(server.url())});
    h.next_of<EngineEvent::Joined>();
    h.advance(5s);  // the link has lived longer than the backoff: the rejoin is immediate
    say_a_lot(h, c.messages);
    EXPECT_EQ(h.next_log("signaling dropped", 60s), "signaling dropped; reconnecting same room");
    h.next_log("ice stun ");  // the second welcome
    const auto hellos = server.hellos();
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_NE(hellos[1].find(R"("resume":"tok1")"), std::string::npos) << hellos[1];
  }
}

}  // namespace
}  // namespace velto::rtc::engine
