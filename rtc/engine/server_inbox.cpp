/*
 * Holds the server's message stream for the current link and holds back viewer joins so that other
 * messages are handled first. poll hands out every waiting non-join message at once. Joins are
 * queued, with a repeated join replacing the waiting one, and each join is released only when the
 * stream is empty. A join beyond the limit, counting both present and waiting viewers, is refused
 * at once. arm registers a cancellable wait that wakes the run loop when the stream has messages
 * again.
 */
#include "rtc/engine/server_inbox.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "rtc/engine/services.hpp"

namespace velto::rtc::engine {

// A new link drops any joins waiting from the old one.
ServerInbox& ServerInbox::operator=(base::Receiver<core::ServerMsg> receiver) {
  receiver_.emplace(std::move(receiver));
  joins_.clear();
  return *this;
}

void ServerInbox::reset() {
  receiver_.reset();
  joins_.clear();
}

std::optional<ServerItem> ServerInbox::queue(const ViewerSet& viewers, std::size_t limit, core::PeerInfo peer) {
  // A second join of a viewer still waiting replaces the first.
  auto waiting = std::ranges::find(joins_, peer.id, &core::PeerInfo::id);
  if (waiting != joins_.end()) {
    *waiting = std::move(peer);
    return std::nullopt;
  }
  // A viewer that is there already takes no new place.
  const auto ids = viewers.ids();
  // For example, with a limit of 4, three viewers present and one join waiting, a fifth newcomer
  // is refused.
  if (std::ranges::find(ids, peer.id) == ids.end() && ids.size() + joins_.size() >= limit) {
    return ServerItem(RefusedJoin{std::move(peer)});
  }
  joins_.push_back(std::move(peer));
  return std::nullopt;
}

std::optional<ServerItem> ServerInbox::poll(const ViewerSet& viewers, std::size_t limit) {
  while (receiver_) {
    auto next = receiver_->try_recv();
    if (!next) {
      if (next.error() == base::TryRecvError::Empty) break;
      // The reader has gone: what waited belonged to a link that is over.
      joins_.clear();
      return ServerItem(LinkEnd{});
    }
    if (auto* joined = next->get_if<core::ServerMsg::PeerJoined>()) {
      if (auto refused = queue(viewers, limit, std::move(joined->peer))) return refused;
      continue;
    }
    if (const auto* left = next->get_if<core::ServerMsg::PeerLeft>()) {
      // A viewer that leaves while its join is still waiting never gets opened; the leave message
      // itself is still handed out.
      std::erase_if(joins_, [&](const core::PeerInfo& p) { return p.id == left->peer_id; });
    }
    return ServerItem(std::move(*next));
  }
  if (joins_.empty()) return std::nullopt;
  auto peer = std::move(joins_.front());
  joins_.pop_front();
  return ServerItem(QueuedJoin{std::move(peer)});
}

void ServerInbox::arm(const std::shared_ptr<SelectWake>& wake, boost::asio::cancellation_slot slot) {
  if (!receiver_) return;
  receiver_->async_wait_ready(boost::asio::bind_cancellation_slot(
      slot, boost::asio::bind_executor(wake->executor(), [wake](boost::system::error_code ec) {
        // A cancelled or failed wait does not wake the loop.
        if (!ec) wake->wake();
      })));
}

}  // namespace velto::rtc::engine
