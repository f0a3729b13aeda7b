#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

#include "rtc/net/mux_socket.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/webrtc/loopback.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::webrtc::ice {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

struct Recorder final : MuxEndpoint {
  struct Got {
    std::string what;  // "stun" or "dtls" / "rtp"
    std::vector<std::byte> bytes;
    net::Endpoint source;
    std::optional<stun::TransactionId> id;
  };
  void on_stun(const stun::Message& m, const net::Endpoint& source) override {
    got.push_back({"stun", {}, source, m.transaction_id()});
  }
  void on_datagram(DatagramKind kind, std::span<const std::byte> d, const net::Endpoint& source) override {
    got.push_back({kind == DatagramKind::Dtls ? "dtls" : "rtp", {d.begin(), d.end()}, source, std::nullopt});
  }
  std::vector<Got> got;
};

std::vector<std::byte> request(std::string_view username, const stun::TransactionId& id) {
  stun::Message m(stun::kBindingRequest, id);
  if (!username.empty()) m.add_username(username);
  return m.serialize(std::nullopt, true);
}

std::vector<std::byte> filled(std::size_t n, int first) {
  std::vector<std::byte> v(n, std::byte{0x42});
  if (n) v[0] = std::byte(first);
  return v;
}

class UdpMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = test::AsioUdpConn::bind_loopback(io);
    mux = UdpMux::create(io.get_executor(), conn);
    ASSERT_TRUE(mux->register_endpoint("ufragA", a));
    ASSERT_TRUE(mux->register_endpoint("ufragB", b));
    peer.open(udp::v4());
    peer.bind({make_address("127.0.0.1"), 0});
    mux_address = net::Endpoint(make_address("127.0.0.1"), mux->port());
  }
  void TearDown() override {
    mux->close();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }

  // Sends one datagram from the peer socket and waits until the mux read it.
  void deliver(const std::vector<std::byte>& datagram) {
    const auto before = mux->counters().received;
    peer.send_to(boost::asio::buffer(datagram.data(), datagram.size()), mux_address);
    ASSERT_TRUE(test::run_until(io, [&] { return mux->counters().received > before; }));
  }

  boost::asio::io_context io;
  std::shared_ptr<test::AsioUdpConn> conn;
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<Recorder> a = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> b = std::make_shared<Recorder>();
  udp::socket peer{io};
  net::Endpoint mux_address;
};

TEST_F(UdpMuxTest, RoutesByUfragTransactionAndLearntAddress) {
  const auto id_a = stun::random_transaction_id();
  const auto id_b = stun::random_transaction_id();
  deliver(request("ufragA:remote", id_a));
  deliver(request("ufragB:remote", id_b));
  ASSERT_EQ(a->got.size(), 1u);
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(a->got[0].id, id_a);
  EXPECT_EQ(b->got[0].id, id_b);
  EXPECT_EQ(a->got[0].source, peer.local_endpoint());

  // A response goes to the connection that registered its transaction.
  const auto tx = stun::random_transaction_id();
  mux->add_transaction("ufragB", tx);
  deliver(stun::Message(stun::kBindingSuccess, tx).serialize(std::nullopt, true));
  ASSERT_EQ(b->got.size(), 2u);
  EXPECT_EQ(b->got[1].id, tx);
  mux->remove_transaction(tx);
  deliver(stun::Message(stun::kBindingSuccess, tx).serialize(std::nullopt, true));
  EXPECT_EQ(b->got.size(), 2u);

  // DTLS and RTP only once a connection learnt the address.
  deliver(filled(100, 22));
  EXPECT_TRUE(a->got.size() == 1 && b->got.size() == 2);
  mux->learn_address("ufragA", peer.local_endpoint());
  deliver(filled(100, 22));
  deliver(filled(60, 0x80));
  deliver(stun::Message(stun::kBindingIndication, stun::random_transaction_id()).serialize());
  ASSERT_EQ(a->got.size(), 4u);
  EXPECT_EQ(a->got[1].what, "dtls");
  EXPECT_EQ(a->got[1].bytes, filled(100, 22));
  EXPECT_EQ(a->got[2].what, "rtp");
  EXPECT_EQ(a->got[3].what, "stun");

  // The address moves when another connection learns it.
  mux->learn_address("ufragB", peer.local_endpoint());
  deliver(filled(40, 0x90));
  ASSERT_EQ(b->got.size(), 3u);
  EXPECT_EQ(b->got[2].what, "rtp");
  EXPECT_EQ(mux->counters().dropped, 2u);
}

TEST_F(UdpMuxTest, DropsWhatCannotBeRoutedWithADebugLine) {
  test::LogCapture logs("velto_webrtc::mux=debug");
  struct Row {
    const char* name;
    std::vector<std::byte> datagram;
    const char* line;
  };
  std::vector<std::byte> truncated = request("ufragA:remote", stun::random_transaction_id());
  truncated.resize(30);
  stun::Message allocate({0x003, stun::Class::Request}, stun::random_transaction_id());
  allocate.add_username("ufragA:remote");
  const std::vector<Row> rows = {
      {"empty", {}, "mux dropped empty datagram"},
      {"garbage", filled(50, 0x55), "mux dropped datagram of unknown kind"},
      {"zrtp range", filled(50, 17), "mux dropped datagram of unknown kind"},
      {"truncated stun", truncated, "mux dropped malformed stun"},
      {"short stun", filled(7, 0x01), "mux dropped malformed stun"},
      {"oversized", filled(2000, 22), "mux dropped oversized datagram"},
      {"other method", allocate.serialize(), "mux dropped stun of another method"},
      {"no username", request("", stun::random_transaction_id()), "binding request without ice username"},
      {"no colon", request("ufragA", stun::random_transaction_id()), "binding request without ice username"},
      {"unknown ufrag", request("nobody:remote", stun::random_transaction_id()), "stun for unknown ufrag"},
      {"unknown response", stun::Message(stun::kBindingSuccess, stun::random_transaction_id()).serialize(),
       "stun response of unknown transaction"},
      {"dtls from stranger", filled(90, 23), "datagram from unknown address"},
      {"rtp from stranger", filled(90, 0xbf), "datagram from unknown address"},
  };
  std::uint64_t dropped = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    deliver(row.datagram);
    EXPECT_EQ(mux->counters().dropped, ++dropped);
    EXPECT_TRUE(logs.contains(row.line));
  }
  EXPECT_TRUE(a->got.empty());
  EXPECT_TRUE(b->got.empty());
  // The mux is still reading after all that.
  deliver(request("ufragA:remote", stun::random_transaction_id()));
  EXPECT_EQ(a->got.size(), 1u);
}

TEST_F(UdpMuxTest, DropLinesAreRateLimitedPerReason) {
  test::LogCapture logs("velto_webrtc::mux=debug");
  for (int i = 0; i < 130; ++i) mux->route(filled(20, 0x55), peer.local_endpoint());
  EXPECT_EQ(logs.count("datagram of unknown kind"), 2u);  // the 1st and the 129th
  EXPECT_TRUE(logs.contains("(total=129)"));
}

TEST_F(UdpMuxTest, RegistrationRules) {
  EXPECT_FALSE(mux->register_endpoint("ufragA", std::make_shared<Recorder>()));
  EXPECT_FALSE(mux->register_endpoint("", std::make_shared<Recorder>()));
  // A connection that went away without unregistering loses its fragment.
  {
    auto gone = std::make_shared<Recorder>();
    ASSERT_TRUE(mux->register_endpoint("ufragC", gone));
  }
  EXPECT_FALSE(mux->is_registered("ufragC"));
  EXPECT_TRUE(mux->register_endpoint("ufragC", std::make_shared<Recorder>()));

  mux->learn_address("ufragA", peer.local_endpoint());
  mux->unregister_endpoint("ufragA");
  deliver(filled(100, 22));
  EXPECT_TRUE(a->got.empty());
}

TEST_F(UdpMuxTest, SendsThroughTheQueueAndStopsWhenClosed) {
  const auto datagram = filled(300, 0x80);
  EXPECT_TRUE(mux->send(datagram, peer.local_endpoint()));
  std::vector<std::byte> got(2000);
  std::size_t n = 0;
  peer.async_receive(boost::asio::buffer(got), [&](boost::system::error_code, std::size_t size) { n = size; });
  ASSERT_TRUE(test::run_until(io, [&] { return n > 0; }));
  got.resize(n);
  EXPECT_EQ(got, datagram);
  EXPECT_EQ(mux->counters().sent, 1u);

  mux->close();
  EXPECT_FALSE(mux->send(datagram, peer.local_endpoint()));
  EXPECT_FALSE(mux->register_endpoint("late", std::make_shared<Recorder>()));
  // Closing cancelled the pending receive: both loops end and the
  // io_context runs out of work.
  peer.close();
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
}

// Many datagrams queued at once, past several growths of the queue's ring:
// each arrives whole and in order, through the program's socket (which
// sends them in batches) and through a connection that sends one at a time.
class UdpMuxQueue : public ::testing::TestWithParam<bool> {};

TEST_P(UdpMuxQueue, ManyQueuedDatagramsArriveWholeAndInOrder) {
  boost::asio::io_context io;
  std::shared_ptr<net::PacketConn> conn;
  if (GetParam()) {
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(make_address("127.0.0.1"), 0));
    conn = std::make_shared<rtc::net::MuxSocket>(socket, std::make_shared<rtc::net::ProbeTable>());
  } else {
    conn = test::AsioUdpConn::bind_loopback(io);
  }
  auto mux = UdpMux::create(io.get_executor(), conn, {.send_queue = 1000});
  constexpr int kReceivers = 6;
  constexpr int kDatagrams = 600;
  std::vector<std::unique_ptr<udp::socket>> receivers;
  std::vector<std::vector<std::vector<std::byte>>> got(kReceivers);
  std::array<std::array<std::byte, 2000>, kReceivers> buffers{};
  std::function<void(int)> receive = [&](int r) {
    receivers[r]->async_receive(
        boost::asio::buffer(buffers[r]), [&, r](boost::system::error_code error, std::size_t n) {
          if (error) return;
          got[r].emplace_back(buffers[r].begin(), buffers[r].begin() + static_cast<std::ptrdiff_t>(n));
          receive(r);
        });
  };
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(std::make_unique<udp::socket>(io, udp::endpoint(make_address("127.0.0.1"), 0)));
    receive(r);
  }
  auto datagram = [](int i) {
    auto d = filled(20 + static_cast<std::size_t>(i * 37 % 280), 0x80);
    d[1] = std::byte(i & 0xff);
    d[2] = std::byte(i >> 8);
    return d;
  };
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(mux->send(datagram(i), receivers[i % kReceivers]->local_endpoint()));
  }
  EXPECT_EQ(mux->send_room(), 1000u - kDatagrams);
  ASSERT_TRUE(test::run_until(io, [&] {
    std::size_t total = 0;
    for (const auto& g : got) total += g.size();
    return total == kDatagrams;
  }));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(got[i % kReceivers][i / kReceivers], datagram(i)) << i;
  EXPECT_EQ(mux->counters().sent, static_cast<std::uint64_t>(kDatagrams));
  EXPECT_EQ(mux->send_room(), 1000u);
  mux->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

INSTANTIATE_TEST_SUITE_P(Connections, UdpMuxQueue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "batches" : "one_at_a_time"; });

TEST(UdpMux, FullQueueDrops) {
  boost::asio::io_context io;
  auto mux = UdpMux::create(io.get_executor(), test::AsioUdpConn::bind_loopback(io), {.send_queue = 2});
  const net::Endpoint nowhere(make_address("127.0.0.1"), 9);
  const auto d = filled(10, 0x80);
  EXPECT_TRUE(mux->send(d, nowhere));
  EXPECT_TRUE(mux->send(d, nowhere));
  EXPECT_FALSE(mux->send(d, nowhere));
  EXPECT_EQ(mux->counters().send_dropped, 1u);
  mux.reset();  // dropping the mux closes it
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace velto::webrtc::ice
