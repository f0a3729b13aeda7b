/*
 * Drives the signaling WebSocket client against an in-process test server. It covers the hello and
 * frame flow, the bounded receive channel, an international host name, TLS chain and name checks,
 * address ordering and per-address limits, and handshake timeouts with fallback. Each coroutine
 * runs to completion through run_awaitable, and the server's blocking waits go to a one-thread
 * pool when the client must keep running meanwhile. ConnectHooks replace resolution, per-address
 * connects and timings, so address order and timeouts can be forced without a real network.
 * Captured logs show what is reported and that credentials stay masked.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.hpp"
#include "signal/lib.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_test_server.hpp"

namespace velto::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using core::ServerMsg;

// The parse result is dereferenced directly; this room code yields the "/rooms/ABC123/ws" path
// checked throughout.
const auto kRoom = *core::RoomCode::parse("ABC123");

using test::run_awaitable;

// Races the receive against a timer; the || operator cancels the loser. Index 1 means the timer
// won, so a missing message shows as std::nullopt instead of hanging the test.
asio::awaitable<std::optional<ServerMsg>> recv_within(base::Receiver<ServerMsg>& rx, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (rx.async_recv() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

// The doubled braces are fmt escapes for literal JSON braces; the numbered peer id lets receivers
// check order.
std::string peer_left(int i) { return fmt::format(R"({{"t":"peer_left","peer_id":"p{}"}})", i); }

TEST(Connect, HelloOutFramesInAndTheServersClose) {
  test::WsTestServer server;
  test::LogCapture log;
  asio::thread_pool pool(1);  // the server's blocking waits must not stall the client's loop
  const auto address = fmt::format("ws://127.0.0.1:{}/", server.port());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto link = co_await connect_ws(address, kRoom);
    EXPECT_TRUE(link) << (link ? "" : link.error().message());
    if (!link) co_return false;
    // wait_client returns the request path, which must be the room path built from kRoom.
    EXPECT_EQ((co_await base::run_blocking(pool, [&] { return server.wait_client(); })).value(), "/rooms/ABC123/ws");
    const core::ClientMsg hello = core::ClientMsg::Hello{.name = "Ana", .role = core::Role::Host, .v = 1};
    EXPECT_TRUE(co_await link->tx.async_send(hello));
    // The hello must arrive as a single text frame holding exactly its JSON.
    auto frame = (co_await base::run_blocking(pool, [&] { return server.next_frame(); })).value();
    EXPECT_TRUE(frame && frame->text && frame->data == hello.to_json());

    // The server sends the texts "ping" and "pong", then peer_left frames as text and as binary, a
    // control ping, the text "Ping", and an offer whose sdp is a number. What comes out below is
    // two PeerLeft messages and then two errors, so the "ping" and "pong" texts and the control
    // ping yield no message.
    for (const auto* text : {"ping", "pong"}) server.send_text(text);
    server.send_text(peer_left(1));
    server.send_binary(peer_left(2));
    server.send_ping();
    server.send_text("Ping");
    server.send_text(R"({"t":"offer","from":"p1","sdp":5,"resume":"tok","credential":"cred"})");
    server.close();

    for (int i : {1, 2}) {
      auto msg = co_await recv_within(link->rx, 10s);
      EXPECT_TRUE(msg && msg->get_if<ServerMsg::PeerLeft>() &&
                  msg->get_if<ServerMsg::PeerLeft>()->peer_id == fmt::format("p{}", i));
    }
    // The two bad frames, "Ping" and the offer, each become an Error with the "bad signaling json:
    // " prefix and no retry_after.
    for (int i = 0; i < 2; ++i) {
      auto msg = co_await recv_within(link->rx, 10s);
      const auto* error = msg ? msg->get_if<ServerMsg::Error>() : nullptr;
      EXPECT_TRUE(error && error->message.starts_with("bad signaling json: ") && !error->retry_after);
    }
    // After the close the queued messages are all delivered, then the channel reports closed.
    EXPECT_EQ(co_await recv_within(link->rx, 10s), std::nullopt);
    EXPECT_TRUE(link->rx.is_closed());
    co_return true;
  }());
  // The first info line is the connect URL. Only the two bad frames produce warnings: the first
  // quotes its raw text, and the second masks the resume and credential values.
  EXPECT_EQ(log.messages(base::log::Level::Info, "velto_signal").front(),
            fmt::format("signaling connect ws://127.0.0.1:{}/rooms/ABC123/ws", server.port()));
  const auto warnings = log.messages(base::log::Level::Warn, "velto_signal");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "signaling ignore frame: expected value at line 1 column 1 raw=Ping");
  // Secrets in a frame that does not parse stay out of the log.
  EXPECT_EQ(warnings[1].find("tok\""), std::string::npos) << warnings[1];
  EXPECT_EQ(warnings[1].find("cred\""), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find(R"("resume":"***")"), std::string::npos);
}

// Forty frames are sent while nothing reads. The reader fills the channel to kServerMsgCapacity
// and then waits instead of dropping, so reading afterwards still yields all forty in order.
TEST(Connect, TheThirtyThirdUnreadMessageWaitsAndNoneIsLost) {
  test::WsTestServer server;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto link = co_await connect_ws(fmt::format("ws://127.0.0.1:{}", server.port()), kRoom);
    if (!link) co_return false;
    server.wait_client();
    for (int i = 0; i < 40; ++i) server.send_text(peer_left(i));
    // Let the reader run until it blocks on the full channel, however long the machine takes.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Polls every 10 ms, for up to 3000 tries (about 30 s), until the channel is full, so slow
    // machines still reach the full state before reading starts.
    for (int i = 0; i < 3000 && link->rx.size() < kServerMsgCapacity; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(link->rx.size(), kServerMsgCapacity);
    for (int i = 0; i < 40; ++i) {
      auto msg = co_await recv_within(link->rx, 10s);
      EXPECT_TRUE(msg && msg->get_if<ServerMsg::PeerLeft>()->peer_id == fmt::format("p{}", i)) << i;
    }
    co_return true;
  }());
}

// The mapped name is the one resolved and connected to: full-width "localhost" reaches loopback.
TEST(Connect, AnInternationalHostNameConnectsByItsMappedName) {
  test::WsTestServer server;
  test::LogCapture log;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto link = co_await connect_ws(
        fmt::format("ws://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:{}/", server.port()), kRoom);
    EXPECT_TRUE(link) << (link ? "" : link.error().message());
    co_return link.has_value();
  }());
  EXPECT_EQ(server.wait_client(), "/rooms/ABC123/ws");
  const auto lines = log.messages(base::log::Level::Info, "velto_signal");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("signaling connect ws://localhost:{}/rooms/ABC123/ws", server.port()));
  EXPECT_EQ(lines[1], fmt::format("signaling tcp 127.0.0.1:{} (sni=localhost)", server.port()));
}

// Creates one test PKI in a temporary directory for all TLS cases. The raw pointers tie their
// lifetime to SetUpTestSuite and TearDownTestSuite, and the PKI is deleted before the directory it
// was made in.
struct Tls : ::testing::Test {
  static void SetUpTestSuite() {
    dir = new test::TempDir("velto-pki");
    pki = new test::TestPki(test::make_test_pki(dir->path()));
  }
  static void TearDownTestSuite() {
    delete pki;
    delete dir;
  }
  static inline test::TempDir* dir = nullptr;
  static inline test::TestPki* pki = nullptr;
};

TEST_F(Tls, ChecksTheChainAndTheName) {
  struct Case {
    bool other_cert;
    bool trust_test_ca;
    std::string_view host;
    bool connects;
  };
  const Case cases[] = {
      {false, true, "127.0.0.1", true},    // an IP literal is checked against the certificate's addresses
      {false, true, "localhost", true},    // a name is sent as SNI and checked
      {false, false, "127.0.0.1", false},  // the system's store does not know the test authority
      {true, true, "127.0.0.1", false},    // a certificate for another name
  };
  // The certificate store read on the caller's executor, and on a pool for
  // blocking work as the engine does: the checks are the same.
  asio::thread_pool pool(1);
  // Every case runs twice, reading the store on the caller's executor and then on the pool. Each
  // run gets a fresh server holding the chosen certificate.
  for (const bool on_pool : {false, true}) {
    for (const auto& c : cases) {
      test::WsTestServer server({.tls = true,
                                 .cert_pem = c.other_cert ? pki->other_cert_pem : pki->cert_pem,
                                 .key_pem = c.other_cert ? pki->other_key_pem : pki->key_pem});
      ConnectHooks hooks;
      if (c.trust_test_ca) hooks.extra_trusted_ca_pem = pki->ca_pem;
      if (on_pool) hooks.blocking = pool.get_executor();
      auto error = run_awaitable([&]() -> asio::awaitable<std::optional<SignalError>> {
        auto link = co_await connect_ws(fmt::format("wss://{}:{}", c.host, server.port()), kRoom, hooks);
        if (link) co_return std::nullopt;
        co_return link.error();
      }());
      const auto where = fmt::format("{} on_pool={}", c.host, on_pool);
      EXPECT_EQ(!error, c.connects) << where << (error ? " " + error->message() : "");
      if (error) {
        EXPECT_EQ(error->kind(), SignalError::Kind::WebSocket) << error->message();
        // An unknown authority and a wrong name both give this same WebSocket-kind error text.
        EXPECT_EQ(error->message(), "websocket: certificate verify failed (SSL routines)") << where;
      }
    }
  }
  // Waits for the pool's thread to finish before the pool is destroyed.
  pool.join();
}

TEST(Connect, TriesIpv4FirstAndSkipsSilentAndRefusingAddresses) {
  test::WsTestServer server;
  test::LogCapture log;
  const auto port = server.port();
  const Endpoint a6(asio::ip::make_address("::2"), port), a4(asio::ip::make_address("127.0.0.2"), port),
      b6(asio::ip::make_address("::3"), port), b4(asio::ip::make_address("127.0.0.1"), port);
  ConnectHooks hooks;
  hooks.per_address_connect = 300ms;
  hooks.resolve = [=](std::string host,
                      std::uint16_t) -> asio::awaitable<std::expected<std::vector<Endpoint>, base::Error>> {
    EXPECT_EQ(host, "signal.test");
    co_return std::vector<Endpoint>{a6, a4, b6, b4};
  };
  hooks.connect = [=](asio::ip::tcp::socket& socket, Endpoint endpoint) -> asio::awaitable<boost::system::error_code> {
    if (endpoint == a4) {  // silent: never answers
      // A timer at time_point::max never fires, so only the per-address limit ends this attempt.
      // as_tuple turns the cancellation into a value instead of an exception.
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return asio::error::timed_out;
    }
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  const bool connected = run_awaitable([&]() -> asio::awaitable<bool> {
    auto link = co_await connect_ws(fmt::format("ws://signal.test:{}", port), kRoom, hooks);
    co_return link.has_value();
  }());
  EXPECT_TRUE(connected);
  const auto lines = log.messages(base::log::Level::Info, "velto_signal");
  // Three info lines: the connect line, the silent address and the address that connected.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], fmt::format("signaling tcp 127.0.0.2:{} (sni=signal.test)", port));
  EXPECT_EQ(lines[2], fmt::format("signaling tcp 127.0.0.1:{} (sni=signal.test)", port));
}

// Every hooked attempt refuses, so the direct phase logs all IPv4 addresses in resolved order and
// then the IPv6 ones. The fallback's connection adds no further info line, so the lines after the
// first are exactly the four direct tries.
TEST(Connect, AddressOrderThenFallback) {
  test::WsTestServer server;
  test::LogCapture log;
  const auto port = server.port();
  ConnectHooks hooks;
  hooks.resolve = [=](std::string,
                      std::uint16_t) -> asio::awaitable<std::expected<std::vector<Endpoint>, base::Error>> {
    // Port 1 in these endpoints shows that the logged port is the resolved one, not the URL's
    // port.
    co_return std::vector<Endpoint>{{asio::ip::make_address("::2"), 1},
                                    {asio::ip::make_address("127.0.0.2"), 1},
                                    {asio::ip::make_address("::3"), 1},
                                    {asio::ip::make_address("127.0.0.3"), 1}};
  };
  hooks.connect = [](asio::ip::tcp::socket&, Endpoint) -> asio::awaitable<boost::system::error_code> {
    co_return asio::error::connection_refused;
  };
  // Every direct address refuses; the fallback resolves the real host and connects.
  const bool connected = run_awaitable([&]() -> asio::awaitable<bool> {
    co_return (co_await connect_ws(fmt::format("ws://127.0.0.1:{}", port), kRoom, hooks)).has_value();
  }());
  EXPECT_TRUE(connected);
  const auto lines = log.messages(base::log::Level::Info, "velto_signal");
  const std::vector<std::string> tries(lines.begin() + 1, lines.end());
  EXPECT_EQ(tries, (std::vector<std::string>{
                       "signaling tcp 127.0.0.2:1 (sni=127.0.0.1)", "signaling tcp 127.0.0.3:1 (sni=127.0.0.1)",
                       "signaling tcp [::2]:1 (sni=127.0.0.1)", "signaling tcp [::3]:1 (sni=127.0.0.1)"}));
}

// The silent server accepts connections but never completes a handshake. The direct attempt ends
// after direct_handshake (300 ms) and the fallback after its 600 ms budget, giving two accepts and
// a timeout error.
TEST(Connect, ASilentHandshakeIsBoundedAndTheFallbackTimesOut) {
  test::WsTestServer server({.silent = true});
  test::LogCapture log;
  ConnectHooks hooks;
  hooks.direct_handshake = 300ms;
  hooks.fallback = 600ms;
  const auto started = std::chrono::steady_clock::now();
  auto error = run_awaitable([&]() -> asio::awaitable<std::optional<SignalError>> {
    // The URL has surrounding spaces and user info. It still parses, and the user info appears
    // only as ***:*** in logs and errors.
    auto link = co_await connect_ws(fmt::format(" ws://me:secret@127.0.0.1:{}/ ", server.port()), kRoom, hooks);
    if (link) co_return std::nullopt;
    co_return link.error();
  }());
  ASSERT_TRUE(error);
  // The 10 s bound only catches a hang; the configured limits add up to under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(server.accepted(), 2);  // the direct attempt, then the fallback
  // The user name and password never reach the log or the error text.
  EXPECT_EQ(error->message(),
            fmt::format("protocol: timeout connecting to ws://***:***@127.0.0.1:{}/rooms/ABC123/ws", server.port()));
  EXPECT_EQ(log.messages(base::log::Level::Info, "velto_signal").front(),
            fmt::format("signaling connect ws://***:***@127.0.0.1:{}/rooms/ABC123/ws", server.port()));
}

}  // namespace
}  // namespace velto::signal
