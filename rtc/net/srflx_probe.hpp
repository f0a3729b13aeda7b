#pragma once
// Asking STUN servers which public address and port they see for the shared
// ICE socket: one round of Binding requests, and the rounds around it.
//
// Without a probe table the round reads the socket itself: the caller makes
// sure nothing else reads it meanwhile (the session start, before the stack's
// mux runs). With the session's table the stack's mux is the reader, and
// MuxSocket::recv_from hands the answers over through the table. Either way
// an answer counts only when it carries a transaction id of this round and
// comes from the server the request went to.
//
// Runs on the engine thread's executor. Only one probe may use a socket or a
// table at a time: callers await a whole discover_srflx before starting
// another.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/net/probe_table.hpp"
#include "rtc/net/srflx.hpp"

namespace velto::rtc::net {

using namespace std::chrono_literals;

// How long a round waits for answers after its last send.
inline constexpr std::chrono::milliseconds kStunAnswerWait = 1500ms;
// The pause between two rounds.
inline constexpr std::chrono::milliseconds kStunRoundPause = 200ms;
// How long a round waits for one host lookup. A resolver that cannot reach
// its name server may take tens of seconds to give up.
inline constexpr std::chrono::milliseconds kStunLookupLimit = 3s;

// The STUN servers probed, in order.
std::vector<std::string> builtin_stun_urls();

// Where a probe asks and where its host lookups run. Taken by value by the
// probing coroutines.
struct StunProbeConfig {
  // The built-in servers.
  explicit StunProbeConfig(boost::asio::any_io_executor blocking)
      : StunProbeConfig(std::move(blocking), builtin_stun_urls()) {}
  StunProbeConfig(boost::asio::any_io_executor blocking, std::vector<std::string> urls)
      : blocking(std::move(blocking)), urls(std::move(urls)) {}

  boost::asio::any_io_executor blocking;  // the pool for blocking work
  std::vector<std::string> urls;          // "stun:host:port", one request each
  std::chrono::milliseconds lookup_limit = kStunLookupLimit;
};

// One round: a Binding request from `socket` to every server of the list,
// then up to kStunAnswerWait for the answers. Never fails: every problem
// becomes the error of one server's entry. `mux_port` only goes into the
// log lines.
boost::asio::awaitable<SrflxProbe> probe_srflx(std::shared_ptr<ProbeTable> probes,
                                               std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                               std::uint16_t mux_port, StunProbeConfig config);

// Rounds until one chooses an address or SrflxProbe::should_retry says
// stop, kStunRoundPause apart; the best round is kept.
boost::asio::awaitable<SrflxProbe> discover_srflx(std::shared_ptr<ProbeTable> probes,
                                                  std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                  std::uint16_t mux_port, std::uint8_t max_rounds,
                                                  StunProbeConfig config);

}  // namespace velto::rtc::net
