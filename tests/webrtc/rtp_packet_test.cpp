/*
 * Tests RTP packet writing, parsing, in-place extension rewriting and the RTP/RTCP classifier.
 * write_rtp output is checked byte for byte and then read back through RtpPacketView::parse, whose
 * views expose the header, extensions, payload and padding sizes. Broken packets must be refused
 * with exact "rtp: " messages, and is_rtcp_packet is checked against boundary values of the first
 * two bytes.
 */
#include "webrtc/rtp/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace velto::webrtc::rtp {
namespace {

// Builds a byte vector from int literals, narrowing each to std::byte.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

TEST(RtpPacket, WritesAndReadsTheTransportWideExtension) {
  const RtpHeader h{.marker = true,
                    .payload_type = 102,
                    .sequence_number = 0xfffe,
                    .timestamp = 0x01020304,
                    .ssrc = 0xdeadbeef,
                    .csrcs = {}};
  const auto tcc = bytes({0x12, 0x34});
  const ExtensionElement ext[] = {{3, tcc}};
  const auto p1 = bytes({0x65, 0x88}), p2 = bytes({0x01, 0x02, 0x03});
  // The payload is given as two spans that write_rtp places back to back, so the parsed payload is
  // the five bytes together.
  const std::span<const std::byte> payload[] = {p1, p2};
  std::vector<std::byte> out;
  write_rtp(h, ext, payload, out);
  // V=2 X=1 | M PT=102 | seq | ts | ssrc | BEDE, 1 word | id 3 len 2, 12 34, one pad | payload
  EXPECT_EQ(out, bytes({0x90, 0xe6, 0xff, 0xfe, 0x01, 0x02, 0x03, 0x04, 0xde, 0xad, 0xbe, 0xef, 0xbe,
                        0xde, 0x00, 0x01, 0x31, 0x12, 0x34, 0x00, 0x65, 0x88, 0x01, 0x02, 0x03}));
  const auto v = RtpPacketView::parse(out);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 102);
  EXPECT_EQ(v->header.sequence_number, 0xfffe);
  EXPECT_EQ(v->header.ssrc, 0xdeadbeefu);
  // 12 fixed bytes, 4 for the extension header and one 4-byte word of elements make 20.
  EXPECT_EQ(v->header_size, 20u);
  ASSERT_TRUE(v->extension(3));
  EXPECT_EQ(std::vector<std::byte>(v->extension(3)->begin(), v->extension(3)->end()), tcc);
  EXPECT_EQ(std::vector<std::byte>(v->payload.begin(), v->payload.end()), bytes({0x65, 0x88, 0x01, 0x02, 0x03}));

  const auto next = bytes({0xab, 0xcd});
  // Rewriting replaces an existing element's data in place; it returns false for id 4, absent
  // here, and for three bytes where the element holds two.
  EXPECT_TRUE(rewrite_extension(out, 3, next));
  EXPECT_EQ(RtpPacketView::parse(out)->extension(3)->front(), std::byte{0xab});
  EXPECT_FALSE(rewrite_extension(out, 4, next));
  EXPECT_FALSE(rewrite_extension(out, 3, bytes({1, 2, 3})));
}

TEST(RtpPacket, ReadsCsrcsTwoByteExtensionsAndPadding) {
  // First byte 0xb1 sets version 2, padding, extension and one CSRC. The header is 12 + 4 + 4 + 8
  // = 28 bytes, followed by one payload byte and three padding bytes, the last of which counts all
  // three.
  const auto packet = bytes({0xb1, 0x6f, 0x00, 0x07, 0,    0,    0,    9,    0, 0, 0, 1,  // P X CC=1, PT 111
                             0x11, 0x22, 0x33, 0x44,                                      // csrc
                             0x10, 0x00, 0x00, 0x02,                                      // two-byte profile, 2 words
                             0x05, 0x00, 0x07, 0x02, 0xaa, 0xbb, 0x00, 0x00,  // id 5 empty, id 7 two bytes, pad
                             0x42,                                            // payload
                             0x00, 0x00, 0x03});                              // padding of 3
  const auto v = RtpPacketView::parse(packet);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->header.csrcs, std::vector<std::uint32_t>{0x11223344});
  // The two-byte form allows a zero-length element, so id 5 is kept with empty data; the trailing
  // zero bytes are padding, not elements.
  ASSERT_EQ(v->extensions.size(), 2u);
  EXPECT_EQ(v->extensions[0].id, 5);
  EXPECT_TRUE(v->extensions[0].data.empty());
  EXPECT_EQ(v->extensions[1].data.size(), 2u);
  EXPECT_EQ(v->padding_size, 3);
  ASSERT_EQ(v->payload.size(), 1u);
  EXPECT_EQ(v->payload[0], std::byte{0x42});
  // debug prints CSRCs in hex inside brackets.
  EXPECT_NE(v->debug().find("csrcs: [0x11223344]"), std::string::npos) << v->debug();
}

TEST(RtpPacket, RefusesBrokenPackets) {
  struct Row {
    const char* name;
    std::vector<std::byte> bytes;
    const char* error;
  };
  // "extension block cut" declares 2 words, 8 bytes, but only 4 follow. In "element past block",
  // 0x13 asks for id 1 with 4 bytes where 3 remain in the one-word block. Padding counts 0 and 3
  // both fail with only 2 bytes after the fixed header.
  const Row rows[] = {
      {"short", bytes({0x80, 0x60, 0, 1}), "rtp: packet shorter than the fixed header"},
      {"version 1", bytes({0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "rtp: version is not 2"},
      {"csrcs missing", bytes({0x82, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
       "rtp: csrc list past the packet"},
      {"extension header cut", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde}),
       "rtp: extension header past the packet"},
      {"extension block cut", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 2, 0x10, 0, 0, 0}),
       "rtp: extension block past the packet"},
      {"element past block", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 1, 0x13, 1, 2, 3}),
       "rtp: header extension element past the block"},
      {"padding zero", bytes({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}), "rtp: bad padding count"},
      {"padding too long", bytes({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 3}), "rtp: bad padding count"},
  };
  for (const auto& row : rows) {
    const auto v = RtpPacketView::parse(row.bytes);
    ASSERT_FALSE(v) << row.name;
    EXPECT_EQ(v.error().message(), row.error) << row.name;
  }
}

TEST(RtpPacket, RtcpClassifier) {
  struct Row {
    int b0, b1;
    bool rtcp;
  };
  // A packet counts as RTCP only with version 2 in the top two bits and a second byte from 192 to
  // 223. 0x66 and 0xe6 are RTP type 102 without and with the marker, and 0x40 and 0xc0 carry
  // versions 1 and 3.
  const Row rows[] = {{0x80, 200, true},   {0x81, 201, true},  {0x80, 206, true},  {0x80, 192, true},
                      {0x80, 223, true},   {0x80, 224, false}, {0x80, 191, false}, {0x80, 0x66, false},
                      {0x80, 0xe6, false}, {0x40, 200, false}, {0xc0, 200, false}};
  for (const auto& row : rows) {
    EXPECT_EQ(is_rtcp_packet(bytes({row.b0, row.b1, 0, 1})), row.rtcp) << row.b0 << " " << row.b1;
  }
  // A single byte is too short to classify and is reported as not RTCP.
  EXPECT_FALSE(is_rtcp_packet(bytes({0x80})));
}

}  // namespace
}  // namespace velto::webrtc::rtp
