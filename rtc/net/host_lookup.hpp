#pragma once
// Host-name lookups that never hold up the engine thread: the system's
// resolver blocks, so it runs on the pool for blocking work, and the caller
// stops waiting after a time limit. A lookup that outlives its caller ends on
// the pool by itself and touches nothing of the caller's.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rtc/net/address.hpp"

namespace velto::rtc::net {

// The IPv4 addresses of `host` in the resolver's order, looked up on
// `blocking`; empty when the lookup fails, finds no IPv4 address or takes
// longer than `limit`. A numeric address needs no name service.
boost::asio::awaitable<std::vector<Ipv4>> lookup_ipv4(boost::asio::any_io_executor blocking, std::string host,
                                                      std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace velto::rtc::net
