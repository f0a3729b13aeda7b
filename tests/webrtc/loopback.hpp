#pragma once
// Test helpers for the stack on loopback: a plain datagram connection over an
// Asio UDP socket, and a way to run the io_context until something happened.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/net/packet_conn.hpp"

namespace velto::test {

class AsioUdpConn final : public webrtc::net::PacketConn {
 public:
  explicit AsioUdpConn(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  static std::shared_ptr<AsioUdpConn> bind_loopback(boost::asio::io_context& io) {
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::make_shared<AsioUdpConn>(std::move(s));
  }

  boost::asio::awaitable<std::expected<void, webrtc::net::IoError>> connect(webrtc::net::Endpoint) override {
    co_return std::unexpected(boost::asio::error::operation_not_supported);
  }
  boost::asio::awaitable<std::expected<std::size_t, webrtc::net::IoError>> recv(std::span<std::byte>) override {
    co_return std::unexpected(boost::asio::error::operation_not_supported);
  }
  boost::asio::awaitable<std::expected<webrtc::net::Received, webrtc::net::IoError>> recv_from(
      std::span<std::byte> buffer) override {
    webrtc::net::Endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buffer.data(), buffer.size()), from,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return webrtc::net::Received{n, from};
  }
  boost::asio::awaitable<std::expected<std::size_t, webrtc::net::IoError>> send(std::span<const std::byte>) override {
    co_return std::unexpected(boost::asio::error::operation_not_supported);
  }
  boost::asio::awaitable<std::expected<std::size_t, webrtc::net::IoError>> send_to(std::span<const std::byte> bytes,
                                                                                   webrtc::net::Endpoint to) override {
    auto [ec, n] = co_await socket_.async_send_to(boost::asio::buffer(bytes.data(), bytes.size()), to,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
  std::expected<webrtc::net::Endpoint, webrtc::net::IoError> local_addr() const override {
    return socket_.local_endpoint();
  }
  std::optional<webrtc::net::Endpoint> remote_addr() const override { return std::nullopt; }
  std::expected<void, webrtc::net::IoError> close() override { return {}; }

 private:
  boost::asio::ip::udp::socket socket_;
};

// Runs `io` in short slices until `done()` holds or `limit` passes; true when
// it holds. The limit is generous: it only bounds a failing test.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::test
