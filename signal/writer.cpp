#include "signal/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/obs_queue.hpp"
#include "signal/telemetry.hpp"

namespace velto::signal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::ClientMsg;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Waits until `when`, or forever when there is nothing to wait for.
asio::awaitable<void> wait_until(std::optional<std::chrono::steady_clock::time_point> when) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(when.value_or(std::chrono::steady_clock::time_point::max()));
  co_await timer.async_wait(kUseTuple);
}

// One message as one frame. False when the frame could not be sent.
asio::awaitable<bool> send_one(WsSender& sender, const ClientMsg& msg) {
  co_return static_cast<bool>(co_await sender.send_text(msg.to_json()));
}

// Handles one message; false ends the loop.
asio::awaitable<bool> handle(WsSender& sender, ObsBatcher& batch, ClientMsg msg, std::chrono::milliseconds delay) {
  if (msg.is<ClientMsg::Bye>()) {
    // A bye goes after every row that waited before it.
    if (!co_await batch.flush(sender)) co_return false;
    co_return co_await send_one(sender, msg);
  }
  const auto* row = msg.get_if<ClientMsg::Obs>();
  if (!batch.enabled || row == nullptr) co_return co_await send_one(sender, msg);
  if (core::is_priority_obs(row->event, core::obs_key(*row))) co_return co_await send_one(sender, msg);
  if (batch.rows.empty()) {
    batch.deadline = std::chrono::steady_clock::now() + delay;
  } else if (!batch.fits(*row)) {
    if (!co_await batch.flush(sender)) co_return false;
    batch.deadline = std::chrono::steady_clock::now() + delay;
  }
  batch.rows.push_back(std::move(msg));
  if (batch.rows.size() >= kBatchRows) co_return co_await batch.flush(sender);
  co_return true;
}

}  // namespace

asio::awaitable<void> writer_task(WsSender sender, base::Receiver<ClientMsg> messages, Url url, WriterTiming timing) {
  sender.limit_writes(timing.write_stall);
  auto next_ping = std::chrono::steady_clock::now() + timing.ping_period;
  ObsBatcher batch(url);
  for (;;) {
    auto event = co_await (messages.async_recv() || wait_until(batch.deadline) || wait_until(next_ping));
    if (event.index() == 0) {
      auto msg = std::move(std::get<0>(event));
      if (!msg) break;  // the engine dropped its end
      if (!co_await handle(sender, batch, std::move(*msg), timing.batch_delay)) break;
    } else if (event.index() == 1) {
      if (!co_await batch.flush(sender)) break;
    } else {
      // A fixed schedule: ticks that fell due while busy follow at once.
      next_ping += timing.ping_period;
      if (!co_await sender.send_text("ping")) break;
    }
  }
  co_await batch.flush(sender);
  co_await sender.close();
}

}  // namespace velto::signal
