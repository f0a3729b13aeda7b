#pragma once
// Test helpers for the stack on loopback: a plain datagram connection over an
// Asio UDP socket, and a way to run the io_context until something happened.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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

  boost::asio::awaitable<std::expected<webrtc::net::Received, webrtc::net::IoError>> recv_from(
      std::span<std::byte> buffer) override {
    webrtc::net::Endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buffer.data(), buffer.size()), from,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return webrtc::net::Received{n, from};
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

 private:
  boost::asio::ip::udp::socket socket_;
};

// A loopback connection whose sends can be held back, as a socket whose
// buffer stays full (which a loopback socket never is): while held, every
// send waits; release() lets them go, in order.
class HeldUdpConn final : public webrtc::net::PacketConn {
 public:
  explicit HeldUdpConn(boost::asio::io_context& io) : inner_(AsioUdpConn::bind_loopback(io)), gate_(io) {}

  void hold() { held_ = true; }
  void release() {
    held_ = false;
    gate_.cancel();
  }

  boost::asio::awaitable<std::expected<webrtc::net::Received, webrtc::net::IoError>> recv_from(
      std::span<std::byte> buffer) override {
    return inner_->recv_from(buffer);
  }
  boost::asio::awaitable<std::expected<std::size_t, webrtc::net::IoError>> send_to(std::span<const std::byte> bytes,
                                                                                   webrtc::net::Endpoint to) override {
    while (held_) {
      gate_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return co_await inner_->send_to(bytes, to);
  }
  std::expected<webrtc::net::Endpoint, webrtc::net::IoError> local_addr() const override {
    return inner_->local_addr();
  }

 private:
  std::shared_ptr<AsioUdpConn> inner_;
  boost::asio::steady_timer gate_;
  bool held_ = false;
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
