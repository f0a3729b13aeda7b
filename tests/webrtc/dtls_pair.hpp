#pragma once
// Two DTLS transports joined by an in-memory datagram link whose behaviour a
// test chooses per datagram: deliver, drop, hold back behind the next one
// (reordering) or deliver twice. Deliveries are posted to the io_context, as
// a socket would deliver them, so a send never re-enters the other side.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/dtls_transport.hpp"

namespace velto::webrtc::test {

enum class Hop { Deliver, Drop, Hold, Duplicate };

struct DtlsSide {
  std::unique_ptr<dtls::DtlsTransport> transport;
  std::shared_ptr<const dtls::Certificate> certificate;
  std::optional<srtp::SrtpKeys> keys;
  std::optional<dtls::DtlsError> error;
  int connected_calls = 0;
  int failed_calls = 0;
  int closed_calls = 0;
  std::vector<std::vector<std::byte>> sent;  // every datagram this side sent, in order
  std::optional<std::vector<std::byte>> held;

  bool settled() const { return keys || error || closed_calls > 0; }
};

class DtlsPair {
 public:
  // side: 0 = a (client by default), 1 = b. index: the datagram's number in its direction.
  using Policy = std::function<Hop(int from, std::size_t index, std::span<const std::byte> datagram)>;

  explicit DtlsPair(DtlsOptions options_a = test_options(), DtlsOptions options_b = test_options()) {
    for (int i = 0; i < 2; ++i) {
      auto certificate = dtls::Certificate::generate();
      EXPECT_TRUE(certificate.has_value());
      side(i).certificate = *certificate;
    }
    make(0, options_a);
    make(1, options_b);
  }

  // Fast retransmission, so that tests with loss stay short.
  static DtlsOptions test_options() {
    DtlsOptions options;
    options.initial_retransmit = std::chrono::milliseconds(40);
    options.max_retransmit = std::chrono::milliseconds(400);
    return options;
  }

  DtlsSide& side(int i) { return i == 0 ? a : b; }

  // a as client, b as server, each expecting the other's real fingerprint unless told otherwise.
  void start(std::optional<dtls::Fingerprint> a_expects = std::nullopt,
             std::optional<dtls::Fingerprint> b_expects = std::nullopt) {
    start_side(0, dtls::DtlsRole::Client, a_expects);
    start_side(1, dtls::DtlsRole::Server, b_expects);
  }
  void start_side(int i, dtls::DtlsRole role, std::optional<dtls::Fingerprint> expects = std::nullopt) {
    side(i).transport->start(role, expects.value_or(side(1 - i).certificate->fingerprint()));
  }

  // Runs the io_context until `done` holds or the (generous) time limit passes.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  bool run_until_settled() {
    return run_until([&] { return a.settled() && b.settled(); });
  }

  // Hands a datagram to side i as if it came from the link.
  void inject(int i, std::vector<std::byte> datagram) {
    boost::asio::post(io, [this, i, datagram = std::move(datagram)] {
      if (side(i).transport) side(i).transport->handle_datagram(datagram);
    });
  }

  boost::asio::io_context io;
  // Keeps run_one_for() waiting for the next event instead of returning at once when idle.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  DtlsSide a;
  DtlsSide b;
  Policy policy;
  std::size_t mtu_seen = 0;

 private:
  void make(int i, const DtlsOptions& options) {
    auto& s = side(i);
    dtls::DtlsCallbacks callbacks;
    callbacks.send = [this, i](std::span<const std::byte> datagram) { on_send(i, datagram); };
    callbacks.on_connected = [this, i](srtp::SrtpKeys keys) {
      side(i).keys = std::move(keys);
      ++side(i).connected_calls;
    };
    callbacks.on_failed = [this, i](const dtls::DtlsError& error) {
      side(i).error = error;
      ++side(i).failed_calls;
    };
    callbacks.on_closed = [this, i] { ++side(i).closed_calls; };
    auto transport = dtls::DtlsTransport::create(io.get_executor(), s.certificate, std::move(callbacks), options);
    EXPECT_TRUE(transport.has_value()) << (transport ? "" : transport.error().message());
    if (transport) s.transport = std::move(*transport);
  }

  void on_send(int from, std::span<const std::byte> datagram) {
    auto& s = side(from);
    const auto index = s.sent.size();
    s.sent.emplace_back(datagram.begin(), datagram.end());
    mtu_seen = std::max(mtu_seen, datagram.size());
    const auto hop = policy ? policy(from, index, datagram) : Hop::Deliver;
    std::vector<std::byte> copy(datagram.begin(), datagram.end());
    switch (hop) {
      case Hop::Drop: return;
      case Hop::Hold:
        if (s.held) inject(1 - from, std::move(*s.held));
        s.held = std::move(copy);
        return;
      case Hop::Duplicate: inject(1 - from, copy); [[fallthrough]];
      case Hop::Deliver:
        inject(1 - from, std::move(copy));
        if (s.held) {
          inject(1 - from, std::move(*s.held));
          s.held.reset();
        }
        return;
    }
  }
};

}  // namespace velto::webrtc::test
