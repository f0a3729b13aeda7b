#pragma once
// The transaction ids of the program's own STUN Binding requests in flight on
// the shared socket, and one result slot for each. The socket's filtering
// receive fills the slots and takes the answers out of the stream before the
// WebRTC stack sees them; the prober arms the ids and reads the results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/wait_list.hpp"
#include "webrtc/net/endpoint.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::rtc::net {

using StunTransactionId = webrtc::stun::TransactionId;
// An IPv4 address and port as a STUN server saw them.
using MappedAddr = std::pair<boost::asio::ip::address_v4, std::uint16_t>;

// Wakes every task waiting at the moment of notify_all(); keeps no permit.
// To wait without missing a notification: take generation(), check the
// condition, then wait_past() that generation.
class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}
  std::uint64_t generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
  }
  void notify_all() {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->waiters.wake_all();
  }
  // Completes once a notification came after `seen` was taken. Cancellable
  // (operation_aborted), as when it loses a race with a timer.
  boost::asio::awaitable<void> wait_past(std::uint64_t seen) const;

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    base::detail::WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

// One request in flight: its transaction id and the server it went to, in
// plain IPv4 form. Only an answer from that server counts: anyone can send a
// datagram with a forged transaction id from elsewhere.
struct ArmedProbe {
  StunTransactionId id{};
  webrtc::net::Endpoint server;
};

struct ProbeTable {
  Notifier answered;  // after every answer that matched an armed request
  // Guards the three lists, which change only together: slot i and server i
  // belong to id i.
  std::mutex mutex;
  std::vector<StunTransactionId> transaction_ids;
  std::vector<webrtc::net::Endpoint> servers;
  std::vector<std::optional<MappedAddr>> results;
};

}  // namespace velto::rtc::net
