#pragma once
// The transaction ids of the program's own STUN Binding requests in flight on
// the shared socket, and one result slot for each. The socket's filtering
// receive fills the slots and takes the answers out of the stream before the
// WebRTC stack sees them; the prober arms the ids and reads the results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/latest.hpp"
#include "rtc/net/address.hpp"
#include "webrtc/net/endpoint.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::rtc::net {

using StunTransactionId = webrtc::stun::TransactionId;

// One request in flight: its transaction id and the server it went to, in
// plain IPv4 form. Only an answer from that server counts: anyone can send a
// datagram with a forged transaction id from elsewhere.
struct ArmedProbe {
  StunTransactionId id{};
  webrtc::net::Endpoint server;
};

// Only the engine thread touches the table: the socket's filtering receive
// and the prober both run as its tasks, so nothing here takes a lock.
struct ProbeTable {
  // How many answers matched an armed request; its waiters wake at each one.
  base::Latest<std::uint64_t> answers;
  // The three lists change only together: slot i and server i belong to id i.
  std::vector<StunTransactionId> transaction_ids;
  std::vector<webrtc::net::Endpoint> servers;
  std::vector<std::optional<Endpoint4>> results;  // as the servers saw the port
};

}  // namespace velto::rtc::net
