#pragma once
// The engine's end of the signaling writer's channel. Sending never waits,
// so a writer that cannot write (a server that stopped reading) never holds
// the run loop: a message that finds the channel full waits in a backlog,
// and a task of the outbox moves the backlog into the channel as the writer
// takes messages. Every message queues behind those before it, so the order
// on the wire stays the order of the sends, the goodbye last.
//
// A backlog that reaches kBacklogLimit means the writer is stuck: the
// outbox takes nothing more, and the engine drops the link (the writer's own
// stall limit ends it anyway).
//
// Threading: the engine thread only.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/channel.hpp"
#include "core/client_msg.hpp"

namespace velto::rtc::engine {

class SignalOutbox {
 public:
  // Far more than a healthy writer ever lets pile up between two turns of
  // the runtime; a few megabytes at most.
  static constexpr std::size_t kBacklogLimit = 1024;

  enum class Refused {
    Closed,  // the writer has ended, or was found stuck before
    Stuck,   // the backlog has just filled up: the link is to be dropped
  };

  // A link's sending end (a test's channel, too) and, for a real link, the
  // writer's end signal.
  SignalOutbox(base::Sender<core::ClientMsg> channel,
               std::optional<base::Receiver<std::monostate>> writer_done = std::nullopt);
  SignalOutbox(SignalOutbox&&) noexcept = default;
  SignalOutbox& operator=(SignalOutbox&&) noexcept = default;
  // Lets the link go: what waits still goes to the writer, in order; the
  // channel closes after the last of it.
  ~SignalOutbox() = default;

  // Queues `message` behind every message before it, without waiting. A
  // message that must wait is moved by a task on `executor`.
  std::expected<void, Refused> send(core::ClientMsg message, const boost::asio::any_io_executor& executor);
  // Queues `message` only when it can go into the channel at once, behind
  // nothing (telemetry's flush, which keeps its rows until there is room).
  bool try_send(core::ClientMsg message);
  // Room in the channel right now; none while a backlog waits.
  std::size_t free_slots() const;
  bool is_closed() const;
  std::size_t backlog() const;
  // The writer's end signal, for whoever waits for the link's last frames.
  std::optional<base::Receiver<std::monostate>> take_writer_done() { return std::exchange(writer_done_, std::nullopt); }

 private:
  struct State {
    explicit State(base::Sender<core::ClientMsg> c) : channel(std::move(c)) {}
    base::Sender<core::ClientMsg> channel;
    std::deque<core::ClientMsg> backlog;
    bool moving = false;  // the task is handing a message to the channel
    bool stuck = false;
  };
  static boost::asio::awaitable<void> move_backlog(std::shared_ptr<State> state);

  // Shared with the task, which keeps the channel open until the backlog is out.
  std::shared_ptr<State> state_;
  std::optional<base::Receiver<std::monostate>> writer_done_;
};

}  // namespace velto::rtc::engine
