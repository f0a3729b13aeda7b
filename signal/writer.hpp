#pragma once
// The only writer of the signaling websocket.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "core/client_msg.hpp"
#include "signal/url.hpp"
#include "signal/websocket.hpp"

namespace velto::signal {

struct WriterTiming {
  WriterTiming() {}                              // not an aggregate: see ConnectHooks
  std::chrono::milliseconds ping_period{15000};  // the "ping" text keep-alive
  std::chrono::milliseconds batch_delay{250};    // how long an ordinary row may wait
};

// Sends every queued message as one JSON text frame, a "ping" text on a fixed
// 15-second schedule, and ordinary telemetry rows in batches of up to 12 (or
// after 250 ms). Ends when the channel is closed or a frame cannot be sent,
// then flushes the waiting rows once more and closes the websocket.
boost::asio::awaitable<void> writer_task(WsSender sender, base::Receiver<core::ClientMsg> messages, Url url,
                                         WriterTiming timing = {});

}  // namespace velto::signal
