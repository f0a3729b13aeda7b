// Batched datagram sends: how a batch is cut into segmented sends, and that
// every datagram arrives whole and in order on loopback, with segmentation,
// without it, and when the kernel refuses it. Batched receives.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/udp_socket.hpp"

namespace velto::platform {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

struct RunCase {
  std::string name;
  // Each datagram: its size and the index of its destination.
  std::vector<std::pair<std::size_t, int>> datagrams;
  std::vector<std::size_t> runs;
};

std::vector<std::pair<std::size_t, int>> repeat(std::size_t count, std::size_t size, int to) {
  return std::vector<std::pair<std::size_t, int>>(count, {size, to});
}

std::vector<std::pair<std::size_t, int>> join(std::vector<std::vector<std::pair<std::size_t, int>>> parts) {
  std::vector<std::pair<std::size_t, int>> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SegmentRuns, RunsAreOneDestinationOfOneSizeWithAShorterLastOne) {
  const std::vector<RunCase> cases = {
      {"one frame to one viewer", join({repeat(13, 1200, 0), repeat(1, 400, 0)}), {14}},
      {"frames of two viewers", join({repeat(3, 1200, 0), repeat(1, 300, 0), repeat(3, 1200, 1)}), {4, 3}},
      {"a shorter one ends the run", join({repeat(2, 1200, 0), repeat(2, 500, 0)}), {3, 1}},
      {"a longer one starts a new run", join({repeat(2, 500, 0), repeat(2, 1200, 0)}), {2, 2}},
      {"destinations taking turns", {{1200, 0}, {1200, 1}, {1200, 0}}, {1, 1, 1}},
      {"at most 64 segments", repeat(70, 900, 0), {64, 6}},
      {"at most 65,000 bytes", repeat(60, 1400, 0), {46, 14}},
      {"empty datagrams alone", {{0, 0}, {0, 0}, {100, 0}}, {1, 1, 1}},
  };
  boost::asio::io_context io;
  const std::array<udp::endpoint, 2> to = {udp::endpoint(make_address("127.0.0.1"), 5000),
                                           udp::endpoint(make_address("127.0.0.1"), 5001)};
  for (const auto& c : cases) {
    std::vector<std::vector<std::byte>> bytes;
    for (const auto& [size, _] : c.datagrams) bytes.emplace_back(size);
    std::vector<OutgoingDatagram> batch;
    for (std::size_t i = 0; i < bytes.size(); ++i) batch.push_back({bytes[i], &to[c.datagrams[i].second]});
    EXPECT_EQ(segment_runs(batch), c.runs) << c.name;
  }
}

// Receivers on loopback and the sending socket.
struct Loopback {
  boost::asio::io_context io;
  udp::socket sender{io, udp::endpoint(make_address("127.0.0.1"), 0)};
  std::vector<udp::socket> receivers;
  std::vector<udp::endpoint> targets;

  explicit Loopback(int count) {
    for (int i = 0; i < count; ++i) {
      receivers.emplace_back(io, udp::endpoint(make_address("127.0.0.1"), 0));
      receivers.back().set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
      targets.push_back(receivers.back().local_endpoint());
    }
  }

  // Everything that arrived, per receiver, in order.
  std::vector<std::vector<std::vector<std::byte>>> drain() {
    std::vector<std::vector<std::vector<std::byte>>> got(receivers.size());
    std::array<std::byte, 70000> buffer{};
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      receivers[r].non_blocking(true);
      boost::system::error_code ec;
      for (;;) {
        const auto n = receivers[r].receive(boost::asio::buffer(buffer), 0, ec);
        if (ec) break;
        got[r].emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    return got;
  }
};

// Datagram i carries its number, so that order and wholeness show.
std::vector<std::byte> numbered(std::size_t i, std::size_t size) {
  std::vector<std::byte> d(size, std::byte(0x5a));
  d[0] = std::byte(i & 0xff);
  d[1] = std::byte(i >> 8);
  return d;
}

struct SendCase {
  std::string name;
  bool segment;
  bool refuse;  // the socket cannot take segmented sends
};

class SendDatagrams : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendDatagrams, EveryDatagramArrivesWholeAndInOrder) {
  Loopback net(3);
  if (GetParam().refuse) {
    // Without UDP checksums the kernel refuses every segmented send.
    const int off = 1;
    ASSERT_EQ(::setsockopt(net.sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &off, sizeof(off)), 0);
  }
  // Frames of 9 packets (the last one shorter) to the receivers in turn,
  // with a single small datagram between some of them.
  std::vector<std::vector<std::byte>> datagrams;
  std::vector<int> destination;
  for (int frame = 0; frame < 12; ++frame) {
    for (int p = 0; p < 9; ++p) {
      datagrams.push_back(numbered(datagrams.size(), p == 8 ? 333 : 1228));
      destination.push_back(frame % 3);
    }
    if (frame % 4 == 0) {
      datagrams.push_back(numbered(datagrams.size(), 90));
      destination.push_back((frame + 1) % 3);
    }
  }
  std::vector<OutgoingDatagram> batch;
  for (std::size_t i = 0; i < datagrams.size(); ++i) batch.push_back({datagrams[i], &net.targets[destination[i]]});

  std::size_t sent = 0;
  bool refused = false;
  while (sent < batch.size()) {
    auto n = send_datagrams(net.sender.native_handle(), std::span(batch).subspan(sent), GetParam().segment);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(n->count, 1u);
    refused = refused || n->segmentation_refused.has_value();
    sent += n->count;
  }
  EXPECT_EQ(refused, GetParam().segment && GetParam().refuse);

  const auto got = net.drain();
  std::vector<std::size_t> next(3, 0);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto r = static_cast<std::size_t>(destination[i]);
    ASSERT_LT(next[r], got[r].size()) << "datagram " << i << " did not arrive";
    EXPECT_EQ(got[r][next[r]++], datagrams[i]) << "datagram " << i;
  }
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(next[r], got[r].size()) << "nothing more at receiver " << r;
}

INSTANTIATE_TEST_SUITE_P(Modes, SendDatagrams,
                         ::testing::Values(SendCase{"segmented", true, false},
                                           SendCase{"one_per_message", false, false},
                                           SendCase{"segments_refused", true, true}),
                         [](const auto& info) { return info.param.name; });

// Batch receive: datagrams from two senders come out in arrival order with
// their sources and sizes, one batch at a time; one longer than its slot is
// cut to it; an empty socket says so at once.
TEST(ReceiveDatagrams, WaitingDatagramsComeInBatchesInOrder) {
  boost::asio::io_context io;
  udp::socket receiver(io, udp::endpoint(make_address("127.0.0.1"), 0));
  receiver.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  std::array<udp::socket, 2> senders{udp::socket(io, udp::endpoint(make_address("127.0.0.1"), 0)),
                                     udp::socket(io, udp::endpoint(make_address("127.0.0.1"), 0))};
  constexpr std::size_t kSlot = 500;
  constexpr std::size_t kCount = 70;  // more than one batch of kMaxReceiveBatch
  std::vector<std::vector<std::byte>> sent;
  for (std::size_t i = 0; i < kCount; ++i) {
    sent.push_back(numbered(i, i == 40 ? kSlot + 100 : 3 + i * 7));
    senders[i % 2].send_to(boost::asio::buffer(sent.back()), receiver.local_endpoint());
  }
  std::vector<std::vector<std::byte>> storage(kMaxReceiveBatch, std::vector<std::byte>(kSlot));
  std::vector<IncomingDatagram> batch(kMaxReceiveBatch + 1);
  std::size_t at = 0;
  std::vector<std::size_t> batches;
  while (at < kCount) {
    for (std::size_t i = 0; i < kMaxReceiveBatch; ++i)
      batch[i] = IncomingDatagram{.buffer = storage[i], .size = 0, .source = {}};
    batch.back() = {};  // one slot more than a call takes
    auto got = receive_datagrams(receiver.native_handle(), batch);
    ASSERT_TRUE(got) << got.error().message();
    batches.push_back(*got);
    for (std::size_t i = 0; i < *got; ++i, ++at) {
      const auto& expected = sent[at];
      const auto size = std::min(expected.size(), kSlot);
      EXPECT_EQ(batch[i].size, size) << at;
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(size), storage[i].begin()))
          << at;
      EXPECT_EQ(batch[i].source, senders[at % 2].local_endpoint()) << at;
    }
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{kMaxReceiveBatch, kCount - kMaxReceiveBatch}));
  auto empty = receive_datagrams(receiver.native_handle(), batch);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace velto::platform
