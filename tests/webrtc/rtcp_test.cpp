/*
 * Tests the RTCP compound parser and the individual message types against a recorded fixture,
 * crafted byte rows and generated values. Each test parses bytes with parse_compound or a type's
 * own parse and checks the fields. Where the type writes itself, the test serializes it again and
 * compares byte for byte. Truncation and bit-flip loops run the parser over damaged input; it may
 * refuse or accept but must not crash, and every refusal message must begin "rtcp: ". Helpers for
 * NACK items, REMB bitrates, transport-wide feedback chunks, sender compounds and NTP time are
 * checked by round trips and exact arithmetic.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/support/fixture.hpp"
#include "webrtc/rtcp/compound.hpp"

namespace velto::webrtc::rtcp {
namespace {

using Bytes = std::vector<std::byte>;

// Serializes any message into a fresh buffer so tests can compare whole packets; UnknownPacket
// gets no serialize call, so it yields an empty vector.
template <typename T>
Bytes serialized(const T& message) {
  Bytes out;
  if constexpr (!std::is_same_v<T, UnknownPacket>) message.serialize(out);
  return out;
}

TEST(RtcpCompound, ReadsEveryKindAndWritesEachBackUnchanged) {
  const auto bytes = test::read_fixture("rtcp/compound_feedback.bin");
  ASSERT_EQ(bytes.size(), 196u);
  const auto messages = parse_compound(bytes);
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 7u);
  // Byte offsets where each of the seven packets starts, plus the total 196 as a final entry, so
  // packet i spans offsets[i] to offsets[i+1]; packet 0 is 56 bytes and packet 3 only 12.
  const std::size_t offsets[] = {0, 56, 84, 108, 120, 140, 160, 196};

  const auto& rr = std::get<ReceiverReport>((*messages)[0]);
  EXPECT_EQ(rr.ssrc, 1u);
  ASSERT_EQ(rr.blocks.size(), 2u);
  EXPECT_EQ(rr.blocks[0], (ReportBlock{.ssrc = 0x11223344,
                                       .fraction_lost = 12,
                                       .cumulative_lost = 3,
                                       .highest_sequence = 0x0001fff0,
                                       .jitter = 27,
                                       .last_sr = 0x12345678,
                                       .delay_since_last_sr = 0x10000}));
  EXPECT_EQ(rr.blocks[1].fraction_lost, 40);
  // The cumulative loss field is signed, and the fixture's second block holds -2.
  EXPECT_EQ(rr.blocks[1].cumulative_lost, -2);
  // Of the two blocks' fraction_lost values, 12 and 40, the report's maximum is 40.
  EXPECT_EQ(rr.max_fraction_lost(), 40);

  const auto& sdes = std::get<Sdes>((*messages)[1]);
  EXPECT_EQ(sdes, (Sdes{{{1, {{kSdesCname, "u2Zt7zKqWgX4yYvB"}}}}}));

  const auto& remb = std::get<Remb>((*messages)[2]);
  EXPECT_EQ(remb, (Remb{.sender_ssrc = 1, .bitrate = 2'500'000, .ssrcs = {0x11223344}}));

  EXPECT_EQ(std::get<Pli>((*messages)[3]), (Pli{1, 0x11223344}));

  const auto& nack = std::get<GenericNack>((*messages)[4]);
  // Sequence numbers are expanded from the NACK items in order, continuing across the 16-bit wrap
  // from 65535 to 1.
  EXPECT_EQ(nack.sequence_numbers(), (std::vector<std::uint16_t>{65534, 65535, 1, 100}));

  const auto& fir = std::get<Fir>((*messages)[5]);
  EXPECT_EQ(fir.entries, (std::vector<FirEntry>{{0x11223344, 7}}));

  const auto& tf = std::get<TransportFeedback>((*messages)[6]);
  // Packet i carries sequence (65533 + i) mod 65536, so packet 3 is 0 and packet 10 is 65543 -
  // 65536 = 7.
  EXPECT_EQ(tf.base_sequence, 65533);
  EXPECT_EQ(tf.reference_time, 258);
  EXPECT_EQ(tf.feedback_count, 9);
  ASSERT_EQ(tf.packets.size(), 12u);
  EXPECT_EQ(tf.packets[0], (TransportFeedback::Packet{65533, TransportFeedback::Status::SmallDelta, 4}));
  EXPECT_EQ(tf.packets[3].sequence_number, 0) << "sequence numbers wrap";
  EXPECT_EQ(tf.packets[9].status, TransportFeedback::Status::NotReceived);
  EXPECT_EQ(tf.packets[10], (TransportFeedback::Packet{7, TransportFeedback::Status::LargeDelta, -20}));
  const auto arrivals = tf.arrival_times_us();
  // Reference time counts 64 ms units and deltas count 250 µs units, so packet 0 arrives at 258 *
  // 64000 + 4 * 250 = 16,513,000 µs.
  EXPECT_EQ(arrivals[0], 258 * 64000 + 4 * 250);
  // Packet 9 was not received, so it has no arrival time, yet the running sum of deltas carries on
  // past it: packet 10 adds its -20 to the deltas before it.
  EXPECT_FALSE(arrivals[9]);
  EXPECT_EQ(arrivals[10], 258 * 64000 + (4 + 7 + 10 - 20) * 250);
  EXPECT_EQ(arrivals[11], 258 * 64000 + (4 + 7 + 10 - 20 + 200) * 250);

  // Re-serializes each parsed message, checks it equals its slice of the fixture, and checks that
  // debug gives non-empty text for it.
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const Bytes original(bytes.begin() + offsets[i], bytes.begin() + offsets[i + 1]);
    const auto again = std::visit([](const auto& m) { return serialized(m); }, (*messages)[i]);
    EXPECT_EQ(again, original) << debug((*messages)[i]);
    EXPECT_FALSE(debug((*messages)[i]).empty());
  }
}

TEST(RtcpCompound, TruncatedOrCorruptedNeverCrashes) {
  const auto bytes = test::read_fixture("rtcp/compound_feedback.bin");
  // Every prefix that does not end on a packet boundary is refused.
  const std::set<std::size_t> boundaries = {56, 84, 108, 120, 140, 160, 196};
  // Lengths 0 to 195 are tried; 0 fails as an empty compound and, say, 57 fails inside the second
  // packet, while 56 or 160 succeed.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto r = parse_compound(std::span(bytes).first(n));
    EXPECT_EQ(r.has_value(), boundaries.contains(n)) << n;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("rtcp: ")) << r.error().message();
    }
  }
  // Random bit flips and random bytes: any result, no crash (the sanitizer build checks the reads).
  std::mt19937 rng(7);
  // The fixed seed 7 makes the 20000 damaged inputs the same on every run.
  for (int round = 0; round < 20000; ++round) {
    Bytes m = bytes;
    // Flip counts cycle 1 through 8; every fourth round also cuts the buffer to a random length
    // from 0 up to its full size.
    const int flips = 1 + round % 8;
    for (int f = 0; f < flips; ++f) m[rng() % m.size()] ^= std::byte(1u << (rng() % 8));
    if (round % 4 == 0) m.resize(rng() % (m.size() + 1));
    (void)parse_compound(m);
  }
}

TEST(RtcpCompound, CraftedPacketsGiveClearErrors) {
  struct Row {
    const char* name;
    std::vector<int> bytes;
    const char* error;
  };
  // Each row is a whole input with its exact expected message. The header length field counts
  // 32-bit words minus one, so "length past the end" declares 2, meaning 12 bytes, against 8
  // given. First byte 0xa0 sets the padding bit; the padding count in the last byte must be
  // nonzero and fit the packet, so 0 and 9 fail on an 8-byte packet.
  const Row rows[] = {
      {"empty", {}, "rtcp: compound: empty"},
      {"short header", {0x80, 0xc9}, "rtcp: header: shorter than 4 bytes"},
      {"version 0", {0x00, 0xc9, 0x00, 0x01, 0, 0, 0, 1}, "rtcp: header: version is not 2"},
      {"length past the end", {0x80, 0xc9, 0x00, 0x02, 0, 0, 0, 1}, "rtcp: header: length 12 past the 8 bytes left"},
      {"rr blocks missing", {0x81, 0xc9, 0x00, 0x01, 0, 0, 0, 1}, "rtcp: receiver report: report blocks cut short"},
      {"sr cut", {0x80, 0xc8, 0x00, 0x01, 0, 0, 0, 1}, "rtcp: sender report: report blocks cut short"},
      {"padding zero", {0xa0, 0xc9, 0x00, 0x01, 0, 0, 0, 0}, "rtcp: receiver report: bad padding count"},
      {"padding too long", {0xa0, 0xc9, 0x00, 0x01, 0, 0, 0, 9}, "rtcp: receiver report: bad padding count"},
      {"padding not last",
       {0xa0, 0xc9, 0x00, 0x01, 0, 0, 0, 4, 0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1},
       "rtcp: compound: padding before the last packet"},
      {"sdes unterminated",
       {0x81, 0xca, 0x00, 0x02, 0, 0, 0, 1, 1, 2, 0x41, 0x42},
       "rtcp: sdes: item list not terminated"},
      {"sdes text past",
       {0x81, 0xca, 0x00, 0x02, 0, 0, 0, 1, 1, 9, 0x41, 0x42},
       "rtcp: sdes: item text past the packet"},
      {"bye ssrcs cut", {0x82, 0xcb, 0x00, 0x01, 0, 0, 0, 1}, "rtcp: bye: ssrc list cut short"},
      {"bye reason past", {0x81, 0xcb, 0x00, 0x02, 0, 0, 0, 1, 9, 0x41, 0, 0}, "rtcp: bye: reason past the packet"},
      {"nack without ssrcs", {0x81, 0xcd, 0x00, 0x01, 0, 0, 0, 1}, "rtcp: nack: bad feedback length"},
      {"pli without media ssrc", {0x81, 0xce, 0x00, 0x01, 0, 0, 0, 1}, "rtcp: pli: shorter than its two ssrcs"},
      {"fir without entry", {0x84, 0xce, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}, "rtcp: fir: bad feedback length"},
      {"remb ssrcs cut",
       {0x8f, 0xce, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 1},
       "rtcp: remb: ssrc list cut short"},
      {"twcc chunks cut",
       {0x8f, 0xcd, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 20, 0, 0, 0, 1},
       "rtcp: transport feedback: packet status chunks cut short"},
      {"twcc deltas cut",
       {0x8f, 0xcd, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 1, 0x40, 0x05, 0, 0},
       "rtcp: transport feedback: receive deltas cut short"},
      {"twcc empty run",
       {0x8f, 0xcd, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 1, 0x20, 0x00, 0, 0},
       "rtcp: transport feedback: empty run length chunk"},
      {"twcc reserved symbol",
       {0x8f, 0xcd, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 1, 0x60, 0x01, 0, 0},
       "rtcp: transport feedback: reserved packet status"},
  };
  for (const auto& row : rows) {
    Bytes bytes;
    for (int b : row.bytes) bytes.push_back(std::byte(b));
    const auto r = parse_compound(bytes);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().message(), row.error) << row.name;
  }
  // Unknown types and formats are skipped, not refused.
  const Bytes xr_and_app = {std::byte{0x80}, std::byte{207}, std::byte{0}, std::byte{1},    std::byte{0},
                            std::byte{0},    std::byte{0},   std::byte{1}, std::byte{0x8f}, std::byte{206},
                            std::byte{0},    std::byte{2},   std::byte{0}, std::byte{0},    std::byte{0},
                            std::byte{1},    std::byte{0},   std::byte{0}, std::byte{0},    std::byte{0}};
  // Type 207, and type 206 with format 15 but no REMB tag, are kept as UnknownPacket entries; the
  // third value matches each packet's size, 8 and 12 bytes, from length fields 1 and 2.
  const auto r = parse_compound(xr_and_app);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<UnknownPacket>((*r)[0]), (UnknownPacket{207, 0, 8}));
  EXPECT_EQ(std::get<UnknownPacket>((*r)[1]), (UnknownPacket{206, 15, 12}));
}

TEST(GenericNack, Ranges) {
  struct Row {
    const char* name;
    std::vector<std::uint16_t> lost;
    std::vector<NackItem> items;
  };
  // A NACK item is a first lost sequence plus a 16-bit mask whose bit k marks first+k+1 lost. 26
  // is 16 past 10, so bit 15 gives 0x8000, while 27 is 17 past and starts a new item. 0 and 2
  // after 65535 set bits 0 and 2, giving 0x0005.
  const Row rows[] = {
      {"one", {10}, {{10, 0}}},
      {"seventeen in a row", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}, {{10, 0xffff}}},
      {"eighteenth opens an item", {10, 26, 27}, {{10, 0x8000}, {27, 0}}},
      {"across the wrap", {65535, 0, 2}, {{65535, 0x0005}}},
      {"gap of one", {5, 7}, {{5, 0x0002}}},
      {"backwards starts over", {9, 8}, {{9, 0}, {8, 0}}},
  };
  for (const auto& row : rows) {
    // items_for builds the items; the NACK built from them must expand back to the same list, and
    // serialize then parse must give an equal message.
    const auto items = GenericNack::items_for(row.lost);
    EXPECT_EQ(items, row.items) << row.name;
    const GenericNack nack{1, 2, items};
    EXPECT_EQ(nack.sequence_numbers(), row.lost) << row.name;
    const auto parsed = GenericNack::parse(serialized(nack));
    ASSERT_TRUE(parsed) << row.name;
    EXPECT_EQ(*parsed, nack) << row.name;
  }
}

TEST(Remb, Bitrates) {
  struct Row {
    std::uint64_t bitrate;
    std::uint64_t written;  // after the 18-bit mantissa
  };
  // REMB stores an 18-bit mantissa and a 6-bit exponent, so values up to 262143 are exact. 262145
  // needs exponent 1 and loses its low bit, giving 262144. 1,000,000,000 needs exponent 12, giving
  // 244140 * 4096 = 999,997,440.
  const Row rows[] = {{0, 0},           {262143, 262143},       {262144, 262144},
                      {262145, 262144}, {2'500'000, 2'500'000}, {1'000'000'000, 999'997'440}};
  for (const auto& row : rows) {
    const auto parsed = Remb::parse(serialized(Remb{7, row.bitrate, {1, 2}}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bitrate, row.written) << row.bitrate;
    EXPECT_EQ(parsed->ssrcs, (std::vector<std::uint32_t>{1, 2}));
  }
  // Exponent 63 with a large mantissa does not wrap around.
  Bytes huge = serialized(Remb{7, 1, {}});
  // Bytes 0 to 15 hold the header, two 32-bit SSRC fields and the REMB tag. Byte 16 holds the SSRC
  // count and bytes 17 to 19 the exponent and mantissa. All ones means exponent 63 and mantissa
  // 262143, whose product exceeds 64 bits and is expected to saturate.
  huge[17] = std::byte{0xff};
  huge[18] = std::byte{0xff};
  huge[19] = std::byte{0xff};
  EXPECT_EQ(Remb::parse(huge)->bitrate, UINT64_MAX);
}

TEST(TransportFeedback, EncodesChunksItCanReadBack) {
  using S = TransportFeedback::Status;
  // A negative reference time and the largest 8-bit feedback count check that both fields survive
  // the round trip.
  TransportFeedback f{.sender_ssrc = 1,
                      .media_ssrc = 2,
                      .base_sequence = 65530,
                      .reference_time = -3,
                      .feedback_count = 255,
                      .packets = {},
                      .chunks = {}};
  const S pattern[] = {S::SmallDelta, S::SmallDelta, S::NotReceived, S::SmallDelta, S::LargeDelta};
  // The first 20 packets are small deltas, then the five-status pattern repeats, so packets 20 and
  // 21 are also small and 22 is the first NotReceived. Large deltas are -1000 + i for i = 24, 29
  // and so on, starting at -976.
  for (int i = 0; i < 40; ++i) {
    const auto s = i < 20 ? S::SmallDelta : pattern[i % 5];
    f.packets.push_back({static_cast<std::uint16_t>(65530 + i), s,
                         s == S::NotReceived  ? 0
                         : s == S::LargeDelta ? -1000 + i
                                              : i});
  }
  // 9000 missing packets follow, with sequence numbers wrapping past 65535; that run is longer
  // than one 13-bit run length of 8191 can hold.
  for (int i = 0; i < 9000; ++i) f.packets.push_back({static_cast<std::uint16_t>(65570 + i), S::NotReceived, 0});
  // chunks starts empty and is filled here from packets, before serializing.
  f.encode_chunks();
  const auto parsed = TransportFeedback::parse(serialized(f));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, f);
  // The first chunk is a run length chunk: status 1 (small delta) sits in bits 13 and 14, and the
  // count 22 sits below them, covering packets 0 to 21.
  EXPECT_EQ(f.chunks.front(), 0x2000 | 22) << "a run of 22 small deltas";
}

TEST(SenderCompound, ReportsThenOneSdesWithEveryCname) {
  const SenderReport reports[] = {{.ssrc = 0x11223344,
                                   .ntp_time = 0xe0000000'80000000,
                                   .rtp_time = 90000,
                                   .packet_count = 10,
                                   .octet_count = 12000,
                                   .blocks = {}},
                                  {.ssrc = 0x55667788,
                                   .ntp_time = 0xe0000000'80000000,
                                   .rtp_time = 48000,
                                   .packet_count = 50,
                                   .octet_count = 4000,
                                   .blocks = {}}};
  Bytes out;
  write_sender_compound(reports, "cname-abc", out);
  // Each sender report without blocks is 28 bytes. The SDES adds a 4-byte header and one 16-byte
  // chunk per SSRC: 4 for the SSRC, 2 for type and length, 9 for "cname-abc" and 1 null.
  ASSERT_EQ(out.size(), 28u + 28u + 4u + 2 * 16u);
  EXPECT_EQ(out[0], std::byte{0x80});
  EXPECT_EQ(out[1], std::byte{200});
  // Length field 6 is 28 bytes / 4 - 1; byte 0 0x80 is version 2 with zero blocks, and byte 1 200
  // is the sender report type.
  EXPECT_EQ(out[3], std::byte{6});
  const auto messages = parse_compound(out);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ(std::get<SenderReport>((*messages)[0]), reports[0]);
  EXPECT_EQ(std::get<SenderReport>((*messages)[1]), reports[1]);
  // The single SDES lists both report SSRCs in report order, each with the same CNAME.
  EXPECT_EQ(std::get<Sdes>((*messages)[2]),
            (Sdes{{{0x11223344, {{kSdesCname, "cname-abc"}}}, {0x55667788, {{kSdesCname, "cname-abc"}}}}}));
}

TEST(RtcpMessages, ByeAndSdesRoundTrip) {
  const Bye bye{{1, 2, 3}, "leaving"};
  EXPECT_EQ(*Bye::parse(serialized(bye)), bye);
  // The serialized BYE stays a multiple of four bytes even with the 7-character reason.
  EXPECT_EQ(serialized(bye).size() % 4, 0u);
  // A BYE without a reason round-trips with reason left as nullopt.
  const Bye bare{{9}, std::nullopt};
  EXPECT_EQ(*Bye::parse(serialized(bare)), bare);
  // A CNAME whose item ends on a word boundary still gets its null octet and a full padding word.
  const Sdes sdes{{{5, {{kSdesCname, "ab"}}}}};
  // 4 header + 4 SSRC + 2 item header + 2 text makes 12; the null and padding then bring it to 16.
  EXPECT_EQ(serialized(sdes).size(), 16u);
  EXPECT_EQ(*Sdes::parse(serialized(sdes)), sdes);
}

}  // namespace
}  // namespace velto::webrtc::rtcp

namespace velto::webrtc::rtcp {
namespace {

TEST(SenderCompound, NtpTime) {
  using namespace std::chrono;
  // NTP counts seconds from 1900 in the high 32 bits, and 2,208,988,800 seconds separate that from
  // the system_clock epoch; the fraction is zero.
  EXPECT_EQ(ntp_time(system_clock::time_point{}), 2'208'988'800ULL << 32);
  const auto t = system_clock::time_point{seconds(1'700'000'000) + milliseconds(500)};
  // Half a second is 0x80000000 in the 32-bit fraction.
  EXPECT_EQ(ntp_time(t), ((1'700'000'000ULL + 2'208'988'800ULL) << 32) | 0x80000000ULL);
  // ntp_middle keeps the low 16 bits of the seconds and the high 16 bits of the fraction, so 500
  // ms becomes 0x8000; the cast drops the upper half of the seconds.
  EXPECT_EQ(ntp_middle(ntp_time(t)),
            static_cast<std::uint32_t>(((1'700'000'000ULL + 2'208'988'800ULL) << 16) | 0x8000));
}

}  // namespace
}  // namespace velto::webrtc::rtcp
