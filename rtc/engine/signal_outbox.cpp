/*
 * Carries client messages to the signaling writer's channel in order. A send goes straight into
 * the channel while nothing waits; when the channel is full, the message starts a backlog that a
 * detached coroutine moves in, awaiting room for each message, and later sends join that backlog.
 * The State is shared with that coroutine, so it outlives the outbox. Past kBacklogLimit the
 * outbox answers Stuck once, then Closed.
 */
#include "rtc/engine/signal_outbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velto::rtc::engine {

SignalOutbox::SignalOutbox(base::Sender<core::ClientMsg> channel,
                           std::optional<base::Receiver<std::monostate>> writer_done)
    : state_(std::make_shared<State>(std::move(channel))), writer_done_(std::move(writer_done)) {}

std::expected<void, SignalOutbox::Refused> SignalOutbox::send(core::ClientMsg message,
                                                              const boost::asio::any_io_executor& executor) {
  auto& s = *state_;
  // Stuck is told once; from then on the link counts as gone.
  if (s.stuck) return std::unexpected(Refused::Closed);
  // The fast path is taken only while no message waits or is in flight; otherwise this message
  // would overtake the ones queued before it.
  if (s.backlog.empty() && !s.moving) {
    auto queued = s.channel.try_send(std::move(message));
    if (queued) return {};
    if (queued.error().kind == base::TrySendError::Closed) return std::unexpected(Refused::Closed);
    // A full channel hands the message back, so it becomes the first entry of the backlog.
    message = std::move(queued.error().value);
    s.backlog.push_back(std::move(message));
    // Set before the spawn so that sends made before the mover first runs queue behind this
    // message instead of taking the fast path.
    s.moving = true;
    boost::asio::co_spawn(executor, move_backlog(state_), boost::asio::detached);
    return {};
  }
  if (s.channel.is_closed()) return std::unexpected(Refused::Closed);
  // The count includes the message the mover is awaiting, so the limit covers everything not yet
  // in the channel.
  if (backlog() >= kBacklogLimit) {
    s.stuck = true;
    return std::unexpected(Refused::Stuck);
  }
  s.backlog.push_back(std::move(message));
  return {};
}

boost::asio::awaitable<void> SignalOutbox::move_backlog(std::shared_ptr<State> state) {
  while (!state->backlog.empty()) {
    auto message = std::move(state->backlog.front());
    state->backlog.pop_front();
    auto sent = co_await state->channel.async_send(std::move(message));
    if (!sent) {
      // The writer has ended: nothing of this link goes out any more.
      state->backlog.clear();
      break;
    }
  }
  state->moving = false;
}

bool SignalOutbox::try_send(core::ClientMsg message) {
  // Refuses whenever anything waits or is in flight, for the same ordering reason as the fast path
  // in send.
  if (state_->stuck || !state_->backlog.empty() || state_->moving) return false;
  return state_->channel.try_send(std::move(message)).has_value();
}

std::size_t SignalOutbox::free_slots() const {
  if (state_->stuck || !state_->backlog.empty() || state_->moving) return 0;
  return state_->channel.free_slots();
}

bool SignalOutbox::is_closed() const { return state_->channel.is_closed(); }

// The message popped from the backlog but still awaiting room counts as one: two queued plus one
// in flight gives 3.
std::size_t SignalOutbox::backlog() const { return state_->backlog.size() + (state_->moving ? 1 : 0); }

}  // namespace velto::rtc::engine
