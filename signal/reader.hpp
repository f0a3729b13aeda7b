#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/server_msg.hpp"
#include "signal/websocket.hpp"

namespace velto::signal {

// Reads the server's frames until the stream ends, a close arrives or the
// engine drops its end: skips the "ping"/"pong" texts, forwards every parsed
// ServerMsg, and turns a frame that does not parse into a Warn line and a
// ServerMsg::Error "bad signaling json: {}". Waits for room when the channel is full.
boost::asio::awaitable<void> reader_task(WsReceiver receiver, base::Sender<core::ServerMsg> messages);

// A frame's text as it may be logged: the values of "resume", "credential"
// and "username" masked, and cut as every text from outside is in a log line.
std::string loggable_frame(std::string_view text);

}  // namespace velto::signal
