#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.hpp"
#include "signal/lib.hpp"
#include "tests/support/ws_test_server.hpp"

namespace velto::signal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using core::ClientMsg;

const auto kRoom = *core::RoomCode::parse("ABC123");

ClientMsg row(std::string event, std::optional<std::string> release = std::nullopt) {
  ClientMsg::Obs obs;
  obs.session = "s1";
  obs.event = std::move(event);
  obs.release = std::move(release);
  return obs;
}

// A writer on a real connection to a test server that the program takes
// for a remote one (so it batches), on scaled-down timing.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks.resolve = [port = server.port()](
                        std::string,
                        std::uint16_t) -> asio::awaitable<std::expected<std::vector<Endpoint>, base::Error>> {
      co_return std::vector<Endpoint>{{asio::ip::make_address("127.0.0.1"), port}};
    };
    timing.ping_period = 2s;
    timing.batch_delay = 200ms;
  }

  // Runs `body` with a connected link; the server's blocking calls go to a pool.
  void run(std::function<asio::awaitable<void>(SignalLink&)> body, std::string host = "signal.test") {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          connect_started = std::chrono::steady_clock::now();
          auto link = co_await connect_ws(fmt::format("ws://{}:{}", host, server.port()), kRoom, hooks, timing);
          if (!link) throw std::runtime_error(link.error().message());
          co_await body(*link);
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  // The next frame's "t" and, for a batch, its row events.
  std::string next_frame_summary() {
    const auto frame = server.next_frame(5s);
    if (!frame) return "none";
    if (frame->data == "ping") return "ping";
    const auto t = frame->data.find("\"t\":\"");
    std::string summary = frame->data.substr(t + 5, frame->data.find('"', t + 5) - t - 5);
    for (std::size_t at = 0; (at = frame->data.find("\"event\":\"", at)) != std::string::npos;) {
      at += 9;
      summary += " " + frame->data.substr(at, frame->data.find('"', at) - at);
    }
    return summary;
  }

  asio::awaitable<std::string> frame_summary() {
    co_return (co_await base::run_blocking(pool, [this] { return next_frame_summary(); })).value();
  }

  test::WsTestServer server;
  std::chrono::steady_clock::time_point connect_started;  // the writer starts after this
  ConnectHooks hooks;
  WriterTiming timing;
  asio::thread_pool pool{1};
};

TEST_F(Writer, OrdinaryRowsWaitPriorityRowsAndOtherMessagesDoNot) {
  run([&](SignalLink& link) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    for (const char* e : {"a", "b", "c"}) co_await link.tx.async_send(row(e));
    co_await link.tx.async_send(row("boot"));  // a priority row overtakes the waiting ones
    ClientMsg::Kick kick;
    kick.peer_id = "p1";
    co_await link.tx.async_send(kick);
    EXPECT_EQ(co_await frame_summary(), "obs boot");
    EXPECT_EQ(co_await frame_summary(), "kick");
    EXPECT_EQ(co_await frame_summary(), "obs_batch a b c");
    EXPECT_GE(std::chrono::steady_clock::now() - started, timing.batch_delay);
  });
}

TEST_F(Writer, TwelveRowsGoAtOnceAndADifferentReleaseFlushes) {
  timing.batch_delay = 60s;  // only the size or a change of session may flush
  run([&](SignalLink& link) -> asio::awaitable<void> {
    for (int i = 0; i < 13; ++i) co_await link.tx.async_send(row(fmt::format("r{}", i)));
    EXPECT_EQ(co_await frame_summary(), "obs_batch r0 r1 r2 r3 r4 r5 r6 r7 r8 r9 r10 r11");
    co_await link.tx.async_send(row("new", "0.6.5"));  // release differs from the waiting r12
    EXPECT_EQ(co_await frame_summary(), "obs_batch r12");
    co_await link.tx.async_send(ClientMsg(ClientMsg::Bye{}));  // a bye follows the rows before it
    EXPECT_EQ(co_await frame_summary(), "obs_batch new");
    EXPECT_EQ(co_await frame_summary(), "bye");
    co_await link.tx.async_send(row("after"));
    { auto gone = std::move(link.tx); }  // the engine drops its end: rows go, then the close
    EXPECT_EQ(co_await frame_summary(), "obs_batch after");
    EXPECT_TRUE((co_await base::run_blocking(pool, [this] { return server.wait_closed(); })).value());
  });
}

TEST_F(Writer, LocalServersGetEveryRowAtOnce) {
  run(
      [&](SignalLink& link) -> asio::awaitable<void> {
        for (const char* e : {"a", "b"}) co_await link.tx.async_send(row(e));
        EXPECT_EQ(co_await frame_summary(), "obs a");
        EXPECT_EQ(co_await frame_summary(), "obs b");
      },
      "127.0.0.1");
}

TEST_F(Writer, PingsKeepAFixedSchedule) {
  timing.ping_period = 300ms;
  run([&](SignalLink&) -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(co_await frame_summary(), "ping");
      EXPECT_GE(std::chrono::steady_clock::now() - connect_started, i * timing.ping_period);
    }
  });
}

TEST_F(Writer, AClosedServerEndsTheWriterAndTheEnginesSendsFail) {
  run([&](SignalLink& link) -> asio::awaitable<void> {
    server.close();
    // The reader sees the close first; then a frame fails and the writer ends.
    while (co_await link.rx.async_recv()) {
    }
    for (int i = 0; i < 100; ++i) {
      if (!co_await link.tx.async_send(ClientMsg(ClientMsg::Bye{}))) co_return;
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    ADD_FAILURE() << "sends kept succeeding after the server closed";
  });
}

}  // namespace
}  // namespace velto::signal
