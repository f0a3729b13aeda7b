#pragma once
// The server's messages on the current signaling link, as the run loop takes
// them. A viewer's join waits in a queue of its own, behind every other
// message: a join opens a peer connection and sends an offer, which holds
// the loop for a while (longer while the public address is unknown and each
// offer first asks STUN again), and a server that announces joins by the
// hundred must not hold a departure, an answer or a candidate behind them.
// A departure takes its viewer's join out of the queue when it still waits
// there. A join that could not fit under the viewer limit, counting the
// viewers there are and the joins already waiting, is handed back at once
// to be refused.
//
// Threading: the engine thread only.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/cancellation_signal.hpp>

#include "base/channel.hpp"
#include "core/server_msg.hpp"
#include "rtc/engine/fair_select.hpp"

namespace velto::rtc::engine {

class ViewerSet;

// A join that waited behind the other messages, now to be handled.
struct QueuedJoin {
  core::PeerInfo peer;
};
// A join over the viewer limit.
struct RefusedJoin {
  core::PeerInfo peer;
};
// The link's reader has gone and nothing of it is left to handle.
struct LinkEnd {};
using ServerItem = std::variant<core::ServerMsg, QueuedJoin, RefusedJoin, LinkEnd>;

class ServerInbox {
 public:
  ServerInbox() = default;
  // A new link; the joins still waiting from the old one are dropped.
  ServerInbox& operator=(base::Receiver<core::ServerMsg> receiver);
  // No link.
  void reset();
  // Takes nothing more from the link: what it queued is still handled,
  // then its end.
  void close() {
    if (receiver_) receiver_->close();
  }
  explicit operator bool() const { return receiver_.has_value(); }
  std::size_t queued_joins() const { return joins_.size(); }

  // The next item: a message that is not a join; else, when the link has
  // none waiting, the oldest queued join; the link's end once it has ended.
  // Joins met on the way are queued (or handed back refused).
  std::optional<ServerItem> poll(const ViewerSet& viewers, std::size_t limit);
  void arm(const std::shared_ptr<SelectWake>& wake, boost::asio::cancellation_slot slot);

 private:
  // A new join; a refusal when it cannot fit.
  std::optional<ServerItem> queue(const ViewerSet& viewers, std::size_t limit, core::PeerInfo peer);

  std::optional<base::Receiver<core::ServerMsg>> receiver_;
  std::deque<core::PeerInfo> joins_;
};

// The run loop's source for the inbox: nothing while there is no link.
class ServerSource {
 public:
  using Value = ServerItem;
  ServerSource(ServerInbox& inbox, const ViewerSet& viewers, std::size_t limit)
      : inbox_(&inbox), viewers_(&viewers), limit_(limit) {}
  std::optional<Value> poll() { return *inbox_ ? inbox_->poll(*viewers_, limit_) : std::nullopt; }
  void arm(const std::shared_ptr<SelectWake>& wake, boost::asio::cancellation_slot slot) {
    if (*inbox_) inbox_->arm(wake, slot);
  }

 private:
  ServerInbox* inbox_;
  const ViewerSet* viewers_;
  std::size_t limit_;
};

}  // namespace velto::rtc::engine
