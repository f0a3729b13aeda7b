#include "rtc/hevc_rtp.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace velto::rtc {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

// A NAL unit of `size` bytes: the two header bytes, then a counting pattern
// that never forms a start code.
Bytes nal(std::uint8_t h0, std::uint8_t h1, std::size_t size) {
  Bytes out{std::byte(h0), std::byte(h1)};
  for (std::size_t i = 2; i < size; ++i) out.push_back(std::byte(0x10 + i % 0xe0));
  return out;
}

Bytes annexb(std::initializer_list<Bytes> units, bool four_byte = true) {
  Bytes out;
  for (const auto& u : units) {
    if (four_byte) out.push_back(std::byte{0});
    out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{1}});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(HevcPacketize, NothingToSend) {
  EXPECT_TRUE(hevc_packetize({}, 1188).empty());
  EXPECT_TRUE(hevc_packetize(bytes({0x26, 0x01, 0x02, 0x03}), 1188).empty());         // no start code
  EXPECT_TRUE(hevc_packetize(annexb({bytes({0x26}), bytes({0x40})}), 1188).empty());  // units of one byte
}

TEST(HevcPacketize, SizeLimitBoundary) {
  const auto exact = hevc_packetize(annexb({nal(0x26, 0x01, 1188)}), 1188);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(*exact[0].bytes, nal(0x26, 0x01, 1188));
  EXPECT_TRUE(exact[0].marker);

  const auto unit = nal(0x26, 0x01, 1189);
  const auto over = hevc_packetize(annexb({unit}), 1188);
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].bytes->size(), 1188u);  // 3 header bytes + 1185 of rest
  EXPECT_EQ(over[1].bytes->size(), 5u);     // 3 header bytes + 2
  EXPECT_FALSE(over[0].marker);
  EXPECT_TRUE(over[1].marker);
  Bytes rejoined(unit.begin(), unit.begin() + 2);
  for (const auto& p : over) rejoined.insert(rejoined.end(), p.bytes->begin() + 3, p.bytes->end());
  EXPECT_EQ(rejoined, unit);
}

TEST(HevcPacketize, FragmentHeaders) {
  // IDR_W_RADL (type 19), three fragments at the smallest limit.
  const auto out = hevc_packetize(annexb({nal(0x26, 0x01, 2 + 13 * 3)}), 5);
  ASSERT_EQ(out.size(), 3u);
  const std::vector<Bytes> heads = {bytes({0x62, 0x01, 0x93}), bytes({0x62, 0x01, 0x13}), bytes({0x62, 0x01, 0x53})};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(Bytes(out[i].bytes->begin(), out[i].bytes->begin() + 3), heads[i]) << i;
    EXPECT_EQ(out[i].bytes->size(), 16u) << "below 17 counts as 16: 13 bytes of rest";
  }
  // F and the LayerId high bit survive into the PayloadHdr.
  const auto flagged = hevc_packetize(annexb({nal(0x81 | (19 << 1), 0x02, 40)}), 17);
  ASSERT_GE(flagged.size(), 2u);
  EXPECT_EQ((*flagged[0].bytes)[0], std::byte{0xe3});
  EXPECT_EQ((*flagged[0].bytes)[2], std::byte{0x80 | 19});
}

TEST(HevcPacketize, MixedStartCodesAndMarkerOnTheLastSlicePacket) {
  const auto vps = nal(0x40, 0x01, 20), sps = nal(0x42, 0x01, 30), pps = nal(0x44, 0x01, 8);
  const auto slice = nal(0x26, 0x01, 3000);
  Bytes data = annexb({vps, sps}, true);
  const auto tail = annexb({pps, slice}, false);
  data.insert(data.end(), tail.begin(), tail.end());
  const auto out = hevc_packetize(data, 1188);
  ASSERT_EQ(out.size(), 3u + 3u);
  EXPECT_EQ(*out[0].bytes, vps);
  EXPECT_EQ(*out[1].bytes, sps);
  EXPECT_EQ(*out[2].bytes, pps);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_FALSE(out[i].marker) << i;
  EXPECT_TRUE(out.back().marker);
}

TEST(HevcPacketize, StartCodeEdges) {
  // A start code followed by one byte ends the unit before it; the lone byte sends nothing.
  const auto a = nal(0x02, 0x01, 10);
  Bytes data = annexb({a});
  data.insert(data.end(), {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x55}});
  auto out = hevc_packetize(data, 1188);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].bytes, a);

  // A start code with nothing after it stays at the end of the unit before it.
  data = annexb({a});
  data.insert(data.end(), {std::byte{0}, std::byte{0}, std::byte{1}});
  out = hevc_packetize(data, 1188);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes->size(), a.size() + 3);

  // The zero opening a four-byte start code is not part of the unit before it;
  // bytes before the first start code belong to no unit.
  data = bytes({0x77, 0x77});
  const auto two = annexb({a, a}, true);
  data.insert(data.end(), two.begin(), two.end());
  out = hevc_packetize(data, 1188);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].bytes, a);
  EXPECT_EQ(*out[1].bytes, a);
}

}  // namespace
}  // namespace velto::rtc
