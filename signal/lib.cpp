#include "signal/lib.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "signal/reader.hpp"
#include "signal/ws_url.hpp"

namespace velto::signal {

boost::asio::awaitable<std::expected<SignalLink, SignalError>> connect_ws(std::string address, core::RoomCode room,
                                                                          ConnectHooks hooks, WriterTiming timing) {
  auto url = ws_url(address, room);
  if (!url) co_return std::unexpected(url.error());
  // The user name and password of the address never reach the log.
  base::log::info("velto_signal", "signaling connect {}", url->redacted());
  auto halves = co_await open_websocket(*url, std::move(hooks));
  if (!halves) co_return std::unexpected(halves.error());
  auto [client_tx, client_rx] = base::make_channel<core::ClientMsg>(kClientMsgCapacity);
  auto [server_tx, server_rx] = base::make_channel<core::ServerMsg>(kServerMsgCapacity);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, writer_task(std::move(halves->sender), std::move(client_rx), std::move(*url), timing),
                        boost::asio::detached);
  boost::asio::co_spawn(ex, reader_task(std::move(halves->receiver), std::move(server_tx)), boost::asio::detached);
  co_return SignalLink{std::move(server_rx), std::move(client_tx)};
}

}  // namespace velto::signal
