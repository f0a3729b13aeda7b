#pragma once
// One attempt to join the room: connect, say hello, wait for the welcome.
// The attempt works on its own copy of what it needs and reports only
// through the signal-events channel, so it never touches the engine.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/client_msg.hpp"
#include "core/id.hpp"
#include "rtc/engine/links.hpp"
#include "signal/signal_error.hpp"
#include "signal/websocket.hpp"
#include "signal/writer.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::rtc::engine {

// What the attempt copies out of the engine when it starts.
struct JoinAttempt {
  JoinAttempt(core::RoomCode room_code, base::Sender<SignalEvent> events_tx)
      : room(room_code), events(std::move(events_tx)) {}

  std::string signal_url;
  core::RoomCode room;
  std::string display_name;
  std::optional<std::string> password;
  std::string session_id;
  std::optional<std::string> resume_token;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t epoch = 0;
  base::Sender<SignalEvent> events;
  std::shared_ptr<webrtc::net::Scheduler> scheduler;
  signal::ConnectHooks connect;
  signal::WriterTiming writer;
};

// The host's hello for the attempt.
core::ClientMsg::Hello make_hello(const JoinAttempt& attempt);

// Connects, queues the hello and waits up to 10 s (from the queuing, on the
// scheduler's clock) for the welcome, discarding other messages. The link
// goes with a failure.
boost::asio::awaitable<std::expected<SignalJoin, signal::SignalError>> connect_room(
    std::string address, core::RoomCode room, core::ClientMsg::Hello hello,
    std::shared_ptr<webrtc::net::Scheduler> scheduler, signal::ConnectHooks connect, signal::WriterTiming writer);

// The task of one attempt: connect_room, then one SignalEvent.
boost::asio::awaitable<void> connect_signaling(JoinAttempt attempt);

}  // namespace velto::rtc::engine
