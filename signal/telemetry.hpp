#pragma once
// Batching of ordinary telemetry rows into "obs_batch" frames.

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/client_msg.hpp"
#include "signal/url.hpp"
#include "signal/websocket.hpp"

namespace velto::signal {

inline constexpr std::size_t kBatchRows = 12;

struct ObsBatcher {
  // Disabled (nothing batched) for a server on this machine: localhost,
  // 127.0.0.0/8 or ::1.
  explicit ObsBatcher(const Url& url);

  // Sends the waiting rows as one frame. True when nothing needed sending or
  // the frame was written; on false the rows and the deadline stay.
  boost::asio::awaitable<bool> flush(WsSender& sender);

  // Whether `row` may join the waiting rows: same session, release and os as the first.
  bool fits(const core::ClientMsg::Obs& row) const;

  std::vector<core::ClientMsg> rows;  // always ClientMsg::Obs, oldest first
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool enabled;
};

// True for hosts on this machine: the domain localhost (any case), an IPv4
// address whose first octet is 127, or ::1.
bool is_local_host(const Url& url);

}  // namespace velto::signal
