#pragma once
// Receiving one UDP datagram with a deadline: the router clients never wait
// longer than they decided to.

#include <chrono>
#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace velto::rtc::net {

// One datagram and its sender, or the socket's error, or
// boost::asio::error::timed_out when the deadline passes first. The socket
// and the endpoint must outlive the call (the caller awaits it).
boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> receive_from_until(
    boost::asio::ip::udp::socket& socket, boost::asio::mutable_buffer buffer, boost::asio::ip::udp::endpoint& sender,
    std::chrono::steady_clock::time_point deadline);

// The same on a connected socket.
boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> receive_until(
    boost::asio::ip::udp::socket& socket, boost::asio::mutable_buffer buffer,
    std::chrono::steady_clock::time_point deadline);

}  // namespace velto::rtc::net
