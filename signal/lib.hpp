#pragma once
// One signaling connection for one room: connect, then two channels.

#include <expected>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/client_msg.hpp"
#include "core/id.hpp"
#include "core/server_msg.hpp"
#include "signal/signal_error.hpp"
#include "signal/websocket.hpp"
#include "signal/writer.hpp"

namespace velto::signal {

inline constexpr std::size_t kServerMsgCapacity = 32;
inline constexpr std::size_t kClientMsgCapacity = 64;

struct SignalLink {
  base::Receiver<core::ServerMsg> rx;  // from the reader task, in arrival order
  base::Sender<core::ClientMsg> tx;    // to the writer task
  // Closed once the writer task has ended: its last frames and the close
  // are out, or it gave up on them.
  base::Receiver<std::monostate> writer_done;
};

// Connects to the room's websocket and starts the writer and reader tasks on
// the current executor. Dropping the unfinished coroutine (cancelling it)
// leaves no socket or task behind.
boost::asio::awaitable<std::expected<SignalLink, SignalError>> connect_ws(std::string address, core::RoomCode room,
                                                                          ConnectHooks hooks = {},
                                                                          WriterTiming timing = {});

}  // namespace velto::signal
