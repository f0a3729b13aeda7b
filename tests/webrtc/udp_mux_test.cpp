#include <gtest/gtest.h>

#include <array>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <functional>
#include <memory>

#include "rtc/net/mux_socket.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/webrtc/loopback.hpp"
#include "webrtc/ice/agent.hpp"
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
    if (after_datagram) after_datagram();
  }
  std::vector<Got> got;
  std::function<void()> after_datagram;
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

// The program's socket, which reads in batches, or a connection that reads
// one datagram at a time.
std::shared_ptr<net::PacketConn> loopback_conn(boost::asio::io_context& io, bool batches,
                                               std::shared_ptr<rtc::net::ProbeTable> probes = nullptr) {
  udp::socket socket(io, udp::endpoint(make_address("127.0.0.1"), 0));
  // Room for a whole burst of the tests before the mux reads any of it.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  if (!batches) return std::make_shared<test::AsioUdpConn>(std::move(socket));
  return std::make_shared<rtc::net::MuxSocket>(std::make_shared<udp::socket>(std::move(socket)),
                                               probes ? probes : std::make_shared<rtc::net::ProbeTable>());
}

std::string connection_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "batches" : "one_at_a_time";
}

class UdpMuxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    conn = loopback_conn(io, GetParam(), probes);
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
  std::shared_ptr<rtc::net::ProbeTable> probes = std::make_shared<rtc::net::ProbeTable>();
  std::shared_ptr<net::PacketConn> conn;
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<Recorder> a = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> b = std::make_shared<Recorder>();
  udp::socket peer{io};
  net::Endpoint mux_address;
};

TEST_P(UdpMuxTest, RoutesByUfragTransactionAndLearntAddress) {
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

TEST_P(UdpMuxTest, DropsWhatCannotBeRoutedWithADebugLine) {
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

TEST_P(UdpMuxTest, DropLinesAreRateLimitedPerReason) {
  test::LogCapture logs("velto_webrtc::mux=debug");
  for (int i = 0; i < 130; ++i) mux->route(filled(20, 0x55), peer.local_endpoint());
  EXPECT_EQ(logs.count("datagram of unknown kind"), 2u);  // the 1st and the 129th
  EXPECT_TRUE(logs.contains("(total=129)"));
}

TEST_P(UdpMuxTest, RegistrationRules) {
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

TEST_P(UdpMuxTest, SendsThroughTheQueueAndStopsWhenClosed) {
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

// A burst of datagrams from a viewer, more than one batch, with one that
// does not belong in the middle: every other one reaches the viewer's
// connection in order, the odd one is dropped (or consumed) alone.
TEST_P(UdpMuxTest, ABurstArrivesInOrderAndAnOddDatagramGoesAlone) {
  test::LogCapture logs("velto_webrtc::mux=debug");
  const auto probe_id = stun::random_transaction_id();
  const std::array armed{rtc::net::ArmedProbe{probe_id, peer.local_endpoint()}};
  rtc::net::MuxSocket::arm_probes(*probes, armed);
  stun::Message answer(stun::kBindingSuccess, probe_id);
  answer.add_xor_mapped_address(net::Endpoint(make_address("198.51.100.7"), 40000));
  struct Row {
    const char* name;
    std::vector<std::byte> datagram;
    const char* line;  // the drop's log line; none when the socket took it
  };
  const std::vector<Row> rows = {
      {"oversized", filled(1600, 0x80), "mux dropped oversized datagram"},
      {"unknown kind", filled(50, 0x55), "mux dropped datagram of unknown kind"},
      {"malformed stun", filled(7, 0x01), "mux dropped malformed stun"},
      {"unknown ufrag", request("nobody:remote", stun::random_transaction_id()), "stun for unknown ufrag"},
      {"probe answer", answer.serialize(std::nullopt, true), nullptr},
  };
  mux->learn_address("ufragA", peer.local_endpoint());
  constexpr int kBurst = 100;
  auto numbered = [](int i) {
    auto d = filled(40 + static_cast<std::size_t>(i % 7) * 100, 0x80);
    d[1] = std::byte(i);
    return d;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the program's socket knows the probes.
    if (!row.line && !GetParam()) continue;
    a->got.clear();
    const auto dropped = mux->counters().dropped;
    for (int i = 0; i < kBurst; ++i) {
      if (i == kBurst / 2) peer.send_to(boost::asio::buffer(row.datagram), mux_address);
      const auto d = numbered(i);
      peer.send_to(boost::asio::buffer(d), mux_address);
    }
    ASSERT_TRUE(test::run_until(io, [&] { return a->got.size() == kBurst; }));
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(a->got[i].bytes, numbered(i)) << i;
    EXPECT_EQ(mux->counters().dropped, dropped + (row.line ? 1 : 0));
    if (row.line) {
      EXPECT_TRUE(logs.contains(row.line));
    }
  }
  EXPECT_EQ(probes->results[0].has_value(), GetParam()) << "the probe's slot was filled";
}

// The reader gives the executor back between batches: work posted while a
// burst is being read runs before the burst is over.
TEST_P(UdpMuxTest, OtherWorkRunsWhileABurstIsRead) {
  mux->learn_address("ufragA", peer.local_endpoint());
  constexpr std::size_t kBurst = 100;
  for (std::size_t i = 0; i < kBurst; ++i) peer.send_to(boost::asio::buffer(filled(60, 0x80)), mux_address);
  std::optional<std::size_t> seen_at;
  a->after_datagram = [&] {
    if (a->got.size() == 1) boost::asio::post(io, [&] { seen_at = a->got.size(); });
  };
  ASSERT_TRUE(test::run_until(io, [&] { return a->got.size() == kBurst; }));
  ASSERT_TRUE(seen_at);
  EXPECT_LT(*seen_at, kBurst);
}

INSTANTIATE_TEST_SUITE_P(Connections, UdpMuxTest, ::testing::Bool(), connection_name);

// Many datagrams queued at once, past several growths of the queue's ring:
// each arrives whole and in order, through the program's socket (which
// sends them in batches) and through a connection that sends one at a time.
class UdpMuxQueue : public ::testing::TestWithParam<bool> {};

TEST_P(UdpMuxQueue, ManyQueuedDatagramsArriveWholeAndInOrder) {
  boost::asio::io_context io;
  auto conn = loopback_conn(io, GetParam());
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

INSTANTIATE_TEST_SUITE_P(Connections, UdpMuxQueue, ::testing::Bool(), connection_name);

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

// Paced writers: room below the part kept for unpaced writers, handed out in
// the order of the requests and held by each until it drops it.
class UdpMuxPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    conn->hold();
    // 50 unpaced datagrams stay queued: 30 of the 80 paced places are left.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(mux->send(filled(10, 0x80), nowhere));
  }
  void TearDown() override {
    mux->close();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }

  // Starts a wait for `n`; its room lands in rooms[i].
  void wait(std::size_t i, std::size_t n, boost::asio::cancellation_slot slot = {}) {
    boost::asio::co_spawn(io, mux->wait_send_room(n),
                          boost::asio::bind_cancellation_slot(
                              slot, [this, i](std::exception_ptr, SendRoom room) { rooms[i] = std::move(room); }));
  }
  void run() {
    io.restart();
    io.poll();
  }
  std::size_t held(std::size_t i) const { return rooms[i] ? rooms[i]->datagrams() : 0; }

  boost::asio::io_context io;
  std::shared_ptr<test::HeldUdpConn> conn = std::make_shared<test::HeldUdpConn>(io);
  std::shared_ptr<UdpMux> mux = UdpMux::create(io.get_executor(), conn, {.send_queue = 100, .unpaced_room = 20});
  const net::Endpoint nowhere{make_address("127.0.0.1"), 9};
  std::array<std::optional<SendRoom>, 5> rooms;
};

TEST_F(UdpMuxPacing, WritersWaitInTurnAndHoldTheirRoom) {
  EXPECT_TRUE(mux->has_paced_room(30));
  EXPECT_FALSE(mux->has_paced_room(31));
  wait(0, 20);  // fits at once
  wait(1, 40);  // waits
  wait(2, 5);   // would fit, but waits behind the one before it
  run();
  EXPECT_EQ(held(0), 20u);
  EXPECT_FALSE(rooms[1] || rooms[2]);
  EXPECT_FALSE(mux->has_paced_room(1)) << "nobody passes the writers in line";
  EXPECT_GE(mux->send_room(), 50u) << "unpaced writers still have the rest of the queue";

  // The queue drains: 60 places, 45 asked for in line.
  conn->release();
  ASSERT_TRUE(test::run_until(io, [&] { return rooms[1] && rooms[2]; }));
  EXPECT_EQ(held(1), 40u);
  EXPECT_EQ(held(2), 5u);

  // More than the paced part waits for all of it, until every holder let go.
  wait(3, 500);
  run();
  rooms[0].reset();
  rooms[1].reset();
  run();
  EXPECT_FALSE(rooms[3]);
  rooms[2].reset();
  run();
  EXPECT_EQ(held(3), 80u);
}

TEST_F(UdpMuxPacing, CancelledAndClosedWaitsComeBackEmpty) {
  wait(0, 30);
  boost::asio::cancellation_signal cancel;
  wait(1, 30, cancel.slot());
  wait(2, 1);
  run();
  EXPECT_EQ(held(0), 30u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  run();
  ASSERT_TRUE(rooms[1]);
  EXPECT_EQ(held(1), 0u);
  EXPECT_FALSE(rooms[2]) << "still no room for the next in line";
  rooms[0].reset();
  run();
  EXPECT_EQ(held(2), 1u) << "the cancelled wait left the line";

  wait(3, 60);
  run();
  EXPECT_FALSE(rooms[3]);
  mux->close();
  run();
  ASSERT_TRUE(rooms[3]);
  EXPECT_EQ(held(3), 0u);
  EXPECT_TRUE(mux->has_paced_room(1000)) << "a closed mux drops the write; there is nothing to wait for";
}

// A viewer's check reaches the host's agent while the engine thread is busy
// with media: thousands of datagrams wait for the writer, which does not
// get its turn (the executor never runs here), or the queue is full. The
// answer is on the wire all the same, before any of the media.
TEST(UdpMux, AChecksAnswerGoesOutAheadOfQueuedMedia) {
  struct Case {
    const char* name;
    std::size_t queue;
    int media;  // datagrams queued before the check
  };
  const std::vector<Case> cases = {
      {"QueueHalfFull", 4096, 2000},
      {"QueueFull", 64, 64},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto mux = UdpMux::create(io.get_executor(), loopback_conn(io, true), {.send_queue = c.queue, .unpaced_room = 0});
    const IceCredentials host{"hostufrag", "hostpasswordhostpassword"};
    const IceCredentials viewer{"viewufrag", "viewpasswordviewpassword"};
    IceAgentConfig config;
    config.local_credentials = host;
    config.interfaces =
        std::make_shared<net::StaticInterfaces>(std::vector<net::NetworkInterface>{{"lo", make_address("127.0.0.1")}});
    auto agent = *IceAgent::create(mux, config);
    ASSERT_TRUE(agent->set_remote_credentials(viewer)) << c.name;

    udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    peer.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
    const net::Endpoint viewer_address(make_address("127.0.0.1"), peer.local_endpoint().port());
    for (int i = 0; i < c.media; ++i) ASSERT_TRUE(mux->send(filled(1000, 0x80), viewer_address)) << c.name;
    EXPECT_EQ(mux->counters().sent, 0u) << c.name;

    const auto id = stun::random_transaction_id();
    stun::Message check(stun::kBindingRequest, id);
    check.add_username("hostufrag:viewufrag");
    check.add_priority(1845501695);
    check.add_ice_controlled(7);
    mux->route(check.serialize(stun::short_term_key(host.pwd), true), viewer_address);

    // Nothing has run since the check was routed: what the viewer holds was
    // sent from inside the routing.
    peer.non_blocking(true);
    std::array<std::byte, 1500> got{};
    boost::system::error_code ec;
    const auto n = peer.receive(boost::asio::buffer(got), 0, ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    auto answer = stun::Message::parse(std::span(got).first(n));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->type().cls, stun::Class::Success) << c.name;
    EXPECT_EQ(answer->transaction_id(), id) << c.name;
    EXPECT_EQ(peer.available(), 0u) << c.name << ": no media went before or with it";
    EXPECT_EQ(mux->counters().send_dropped, 0u) << c.name;
    agent->close();
    mux->close();
    io.run_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace velto::webrtc::ice
