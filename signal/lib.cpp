/*
 * Opens one room's signaling link: builds the room's websocket URL, opens the socket, and starts a
 * detached writer and reader over its two halves, joined to the caller by three channels. The
 * caller sends client messages into the writer's channel and reads the reader's server messages;
 * the third channel only closes, when the writer ends.
 */
#include "signal/lib.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "signal/reader.hpp"
#include "signal/ws_url.hpp"

namespace velto::signal {

namespace {

// The writer task; `ended` goes with its frame, which tells the link's owner.
boost::asio::awaitable<void> run_writer(WsSender sender, base::Receiver<core::ClientMsg> messages, Url url,
                                        WriterTiming timing, [[maybe_unused]] base::Sender<std::monostate> ended) {
  // When writer_task returns, the frame and with it `ended` are destroyed, which closes
  // writer_done; nothing is ever sent on it.
  co_await writer_task(std::move(sender), std::move(messages), std::move(url), timing);
}

}  // namespace

boost::asio::awaitable<std::expected<SignalLink, SignalError>> connect_ws(std::string address, core::RoomCode room,
                                                                          ConnectHooks hooks, WriterTiming timing) {
  auto url = ws_url(address, room);
  // A bad address or room ends here, before any network work.
  if (!url) co_return std::unexpected(url.error());
  // The user name and password of the address never reach the log.
  base::log::info("velto_signal", "signaling connect {}", url->redacted());
  auto halves = co_await open_websocket(*url, std::move(hooks));
  if (!halves) co_return std::unexpected(halves.error());
  // The writer's queue holds 64 client messages, the reader's 32 server messages.
  auto [client_tx, client_rx] = base::make_channel<core::ClientMsg>(kClientMsgCapacity);
  auto [server_tx, server_rx] = base::make_channel<core::ServerMsg>(kServerMsgCapacity);
  auto ex = co_await boost::asio::this_coro::executor;
  // Capacity 1 is enough since only the channel's closing is ever observed.
  auto [ended_tx, ended_rx] = base::make_channel<std::monostate>(1);
  boost::asio::co_spawn(
      ex, run_writer(std::move(halves->sender), std::move(client_rx), std::move(*url), timing, std::move(ended_tx)),
      boost::asio::detached);
  // The reader sends into server_tx; its receiving end goes to the caller in the link.
  boost::asio::co_spawn(ex, reader_task(std::move(halves->receiver), std::move(server_tx)), boost::asio::detached);
  co_return SignalLink{std::move(server_rx), std::move(client_tx), std::move(ended_rx)};
}

}  // namespace velto::signal
