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
  // A frame (or the close) still not written after this ends the link: the
  // server stopped reading, and a rejoin is the way on. Longer than the
  // ping period, so that a quiet link never meets it.
  std::chrono::milliseconds write_stall{20000};
};

// Sends every queued message as one JSON text frame, a "ping" text on a fixed
// 15-second schedule, and ordinary telemetry rows in batches of up to 12 (or
// after 250 ms). Ends when the channel is closed or a frame cannot be sent
// (a frame that stalls for `write_stall` closes the connection, which ends
// the reader too), then flushes the waiting rows once more and closes the
// websocket.
boost::asio::awaitable<void> writer_task(WsSender sender, base::Receiver<core::ClientMsg> messages, Url url,
                                         WriterTiming timing = {});

}  // namespace velto::signal
