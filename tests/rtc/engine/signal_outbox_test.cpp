#include "rtc/engine/signal_outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "tests/support/client_msg_print.hpp"
#include "tests/support/run_awaitable.hpp"

namespace velto::rtc::engine {
namespace {

using core::ClientMsg;

ClientMsg kick(int i) { return ClientMsg::Kick{.peer_id = fmt::format("v{}", i)}; }

// Everything the writer's end gets until the channel closes.
boost::asio::awaitable<std::vector<ClientMsg>> take_all(base::Receiver<ClientMsg>& rx) {
  std::vector<ClientMsg> out;
  while (auto msg = co_await rx.async_recv()) out.push_back(std::move(*msg));
  co_return out;
}

TEST(SignalOutbox, AFullChannelNeverHoldsTheSenderAndKeepsTheOrderToTheEnd) {
  test::run_awaitable([]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::make_channel<ClientMsg>(2);
    std::optional<SignalOutbox> outbox(std::in_place, tx);
    { auto only_the_outbox = std::move(tx); }
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(outbox->send(kick(i), ex));
    EXPECT_EQ(outbox->backlog(), 4u);
    // Telemetry's flush takes only room that nothing waits for.
    EXPECT_EQ(outbox->free_slots(), 0u);
    EXPECT_FALSE(outbox->try_send(kick(99)));

    // The writer takes the first; the backlog moves up behind it.
    EXPECT_EQ(co_await rx.async_recv(), kick(0));
    EXPECT_TRUE(outbox->send(kick(6), ex));
    // Let go with messages still waiting (a hang-up's goodbye among them):
    // they all go, in order, and then the channel closes.
    outbox.reset();
    std::vector<ClientMsg> expected;
    for (int i = 1; i <= 6; ++i) expected.push_back(kick(i));
    EXPECT_EQ(co_await take_all(rx), expected);
  }());
}

TEST(SignalOutbox, AFullBacklogIsAStuckWriterAndAGoneWriterRefusesAtOnce) {
  test::run_awaitable([]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::make_channel<ClientMsg>(1);
    SignalOutbox outbox(tx);
    std::size_t taken = 0;
    for (std::size_t i = 0; i <= SignalOutbox::kBacklogLimit; ++i) taken += outbox.send(kick(0), ex) ? 1 : 0;
    EXPECT_EQ(taken, SignalOutbox::kBacklogLimit + 1);  // one in the channel, the rest waiting
    // Said once; from then on the link counts as gone.
    EXPECT_EQ(outbox.send(kick(-1), ex).error(), SignalOutbox::Refused::Stuck);
    EXPECT_EQ(outbox.send(kick(-2), ex).error(), SignalOutbox::Refused::Closed);

    // A writer that ended takes nothing: what waited is dropped with it.
    auto [gone_tx, gone_rx] = base::make_channel<ClientMsg>(1);
    SignalOutbox gone(gone_tx);
    EXPECT_TRUE(gone.send(kick(0), ex));
    EXPECT_TRUE(gone.send(kick(1), ex));
    gone_rx.close();
    EXPECT_EQ(gone.send(kick(2), ex).error(), SignalOutbox::Refused::Closed);
    boost::asio::steady_timer turn(ex, std::chrono::milliseconds(1));
    co_await turn.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(gone.backlog(), 0u);
    EXPECT_TRUE(gone.is_closed());
  }());
}

}  // namespace
}  // namespace velto::rtc::engine
