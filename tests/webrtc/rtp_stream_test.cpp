/*
 * Tests how RtpStream turns frame durations into RTP timestamps and how it writes shared
 * packetized payloads under each viewer's own header. They also test how SendHistory keeps recent
 * packets by sequence number for resending. In the second test, the packets RtpStream writes are
 * stored in SendHistory and read back by sequence number.
 */
#include "webrtc/rtp/rtp_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "webrtc/rtp/packetizer.hpp"
#include "webrtc/rtp/rtp_packet.hpp"
#include "webrtc/rtp/send_history.hpp"

namespace velto::webrtc::rtp {
namespace {

using namespace std::chrono_literals;

// Each row starts a fresh stream and asks for one timestamp per expected value. The first call
// returns the start value, and each later call is the start plus the summed durations, rounded to
// the nearest tick. In the 59.94 row a frame is 1501.5015 ticks, and the sums round to 1502, 3003,
// 4505 and 6006. Rounding each step alone would reach 6008 by the fourth frame. In the wrap row,
// 0xfffff000 + 4500 wraps to 404.
TEST(RtpStream, TimestampsFollowTheSummedDurations) {
  struct Row {
    const char* name;
    std::uint32_t clock_rate;
    std::uint32_t first;
    std::chrono::nanoseconds duration;
    std::vector<std::uint32_t> expected;
  };
  const Row rows[] = {
      {"30 fps video", 90000, 0, 33'333'333ns, {0, 3000, 6000, 9000, 12000}},
      {"opus 20 ms", 48000, 100, 20ms, {100, 1060, 2020, 2980}},
      {"wraps at 2^32", 90000, 0xfffff000, 50ms, {0xfffff000, 404, 4904, 9404}},
      {"zero duration keeps the clock", 90000, 7, 0ns, {7, 7, 7}},
      {"59.94 fps does not drift", 90000, 0, 16'683'350ns, {0, 1502, 3003, 4505, 6006}},
  };
  for (const auto& row : rows) {
    // Only the fields under test are set; the rest keep their defaults.
    RtpStream s({.ssrc = 1, .payload_type = 96, .clock_rate = row.clock_rate, .first_timestamp = row.first});
    std::vector<std::uint32_t> got;
    for (std::size_t i = 0; i < row.expected.size(); ++i) got.push_back(s.timestamp_for(row.duration));
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST(RtpStream, ViewersShareThePayloadsAndDifferInTheirHeaders) {
  std::vector<std::byte> au = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
  au.resize(3000, std::byte{0x42});
  // The access unit is a start code, one NAL header byte and filler, 3000 bytes in all; it splits
  // into three payloads.
  const auto frame = H264Packetizer().packetize(std::make_shared<const std::vector<std::byte>>(au), true);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->payload_count(), 3u);
  // Stream a starts two before the 16-bit wrap, so its three packets cross it. Only a has a
  // transport-wide extension id.
  RtpStream a({.ssrc = 0xaaaa, .payload_type = 102, .transport_cc_id = 3, .first_sequence = 65534});
  RtpStream b({.ssrc = 0xbbbb, .payload_type = 104, .first_sequence = 10});
  const auto ts_a = a.timestamp_for(33ms), ts_b = b.timestamp_for(33ms);
  SendHistory history(16);
  std::vector<std::uint16_t> seqs;
  for (std::size_t i = 0; i < frame->payload_count(); ++i) {
    std::vector<std::byte> pa, pb;
    // write returns the sequence number it used. The fourth argument differs per packet for a and
    // is constant for b. Only a, which has an extension id, writes an extension.
    const auto seq = a.write(*frame, i, ts_a, static_cast<std::uint16_t>(500 + i), pa);
    b.write(*frame, i, ts_b, 77, pb);
    // The exact bytes sent are stored under their sequence number, so a later lookup returns them
    // unchanged.
    history.store(seq, pa);
    seqs.push_back(seq);
    const auto va = RtpPacketView::parse(pa), vb = RtpPacketView::parse(pb);
    ASSERT_TRUE(va && vb);
    EXPECT_EQ(va->header.ssrc, 0xaaaau);
    EXPECT_EQ(vb->header.payload_type, 104);
    EXPECT_EQ(va->header.marker, i == 2);
    EXPECT_EQ(vb->header.sequence_number, 10 + i);
    // Headers differ between the viewers, but both carry the same payload bytes of the one
    // packetized frame.
    EXPECT_TRUE(std::ranges::equal(va->payload, vb->payload));
    EXPECT_EQ(va->extension(3)->size(), 2u);
    EXPECT_TRUE(vb->extensions.empty()) << "no extension id negotiated";
  }
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65534, 65535, 0}));
  EXPECT_EQ(a.packets_sent(), 3u);
  EXPECT_EQ(a.octets_sent(), 3000u - 3 - 1 + 3 * 2);  // the NAL unit without its header, plus FU-A headers
  // A NACK for 65535 gets the very packet back.
  const auto again = history.find(65535);
  ASSERT_TRUE(again);
  EXPECT_EQ(RtpPacketView::parse(*again)->header.sequence_number, 65535);
}

// Only the bounds are checked: a nonzero SSRC, a first sequence number in the lower half of the
// range, and the payload type kept as given.
TEST(RtpStream, RandomStart) {
  const auto c = RtpStream::random_config(111, 48000, std::nullopt);
  EXPECT_NE(c.ssrc, 0u);
  EXPECT_LT(c.first_sequence, 0x8000);
  EXPECT_EQ(c.payload_type, 111);
  EXPECT_NE(RtpStream::random_config(111, 48000, 1).ssrc, c.ssrc);
}

// Every row uses 16 slots. A number is found only if it was stored and is at most 15 behind the
// newest, counted mod 2^16. For example, 40 − 65530 wraps to 46, which is too far behind, while 0
// − 65521 is 15. A number ahead of the newest is never found.
TEST(SendHistory, WrapAroundAndEviction) {
  struct Row {
    const char* name;
    std::vector<std::uint16_t> stored;
    std::uint16_t asked;
    bool found;
  };
  const Row rows[] = {
      {"just stored", {100}, 100, true},
      {"never stored", {100, 102}, 101, false},
      {"across the wrap, before", {65534, 65535, 0, 1}, 65535, true},
      {"across the wrap, after", {65534, 65535, 0, 1}, 0, true},
      {"ahead of the newest", {65534, 65535, 0, 1}, 2, false},
      {"oldest still kept", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, true},
      {"evicted by the ring", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, false},
      {"too far behind though its slot is intact", {65530, 40}, 65530, false},
      {"15 behind across the wrap", {65521, 0}, 65521, true},
      {"16 behind across the wrap", {65520, 0}, 65520, false},
      {"empty", {}, 0, false},
  };
  for (const auto& row : rows) {
    SendHistory h(16);
    for (auto seq : row.stored) {
      // Each packet holds its own sequence number big-endian, so the check on the last byte proves
      // the bytes belong to the number asked for.
      const std::byte bytes[] = {std::byte(seq >> 8), std::byte(seq & 0xff)};
      h.store(seq, bytes);
    }
    const auto got = h.find(row.asked);
    ASSERT_EQ(got.has_value(), row.found) << row.name;
    if (got) {
      EXPECT_EQ(got->size(), 2u);
      EXPECT_EQ(std::to_integer<int>((*got)[1]), row.asked & 0xff) << row.name;
    }
  }
  // Capacity is rounded up to a power of two and clamped: 1000 gives 1024, 1 gives the floor of
  // 16, and 2^20 gives the ceiling of 32768.
  EXPECT_EQ(SendHistory(1000).capacity(), 1024u);
  EXPECT_EQ(SendHistory(1).capacity(), 16u);
  EXPECT_EQ(SendHistory(1 << 20).capacity(), 32768u);
}

// A slot's buffer is made once for the stream's longest packet: packets of
// one stream differ in size by a byte or more, and the steady send path
// must not free and make buffers.
TEST(SendHistory, ASlotKeepsItsBufferAcrossSizes) {
  SendHistory h(16);
  const auto bytes = [](std::size_t size) { return std::vector<std::byte>(size, std::byte(size)); };
  h.store(0, bytes(1200));
  h.store(1, bytes(1100));  // another slot, made for 1200
  // This is slot 1's buffer address. Every store 16 numbers later must reuse it.
  const auto* first = h.find(1)->data();
  std::uint16_t seq = 1;
  // These sizes are above, equal to and far below the earlier stores, and each must both reuse the
  // buffer and read back exactly.
  for (const std::size_t size : {1101u, 1200u, 12u, 1199u}) {
    seq += 16;  // the same slot, one ring later
    h.store(seq, bytes(size));
    const auto kept = h.find(seq);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data(), first) << size;
    EXPECT_TRUE(std::ranges::equal(*kept, bytes(size))) << size;
  }
  // A longer one than any before still fits.
  seq += 16;
  // Only the contents are checked here, not the buffer address.
  h.store(seq, bytes(2000));
  const auto kept = h.find(seq);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::ranges::equal(*kept, bytes(2000)));
}

}  // namespace
}  // namespace velto::webrtc::rtp
