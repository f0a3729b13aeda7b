/*
 * Checks ICE candidate parsing, the priority formulas and first-byte datagram demultiplexing
 * against tables of expected results. Each accepted line must parse to the listed type, transport
 * and address kind, serialize to a canonical form, and parse again to an equal value. Each
 * rejected line must fail with an error message that contains a given fragment. The priority and
 * demux tests call pure functions with fixed inputs and compare exact values.
 */
#include <gtest/gtest.h>

#include "webrtc/ice/candidate.hpp"
#include "webrtc/ice/demux.hpp"
#include "webrtc/ice/priority.hpp"

namespace velto::webrtc::ice {
namespace {

// One accepted line: text is what gets parsed and serialized is what serialize() must return.
// has_ip is false when the address is a hostname, such as the .local mDNS name.
struct Good {
  const char* name;
  const char* text;
  const char* serialized;  // the canonical form
  CandidateType type;
  bool udp;
  bool has_ip;
  // PrintTo makes gtest show the row's name in failure output instead of dumping the struct's
  // bytes.
  friend void PrintTo(const Good& row, std::ostream* os) { *os << row.name; }
};

class CandidateParse : public ::testing::TestWithParam<Good> {};

TEST_P(CandidateParse, ParsesAndSerializes) {
  const auto& g = GetParam();
  auto c = Candidate::parse(g.text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->type, g.type);
  EXPECT_EQ(c->is_udp(), g.udp);
  EXPECT_EQ(c->ip().has_value(), g.has_ip);
  EXPECT_EQ(c->serialize(), g.serialized);
  // Round trip: parsing the canonical form must give a candidate equal to the first parse, so
  // serialize keeps every field that parse reads.
  EXPECT_EQ(Candidate::parse(c->serialize()), c);
}

// The rows show the normalizations: the a= prefix and trailing CRLF of an SDP line are dropped, a
// double blank becomes one, and the UDP transport keeps its case. Component 256, priority
// 4294967295 and port 65535 sit at the top of their accepted ranges.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidateParse,
    ::testing::Values(
        Good{"ChromeHost",
             "candidate:842163049 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 ufrag EsAw network-id 1",
             "candidate:842163049 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 ufrag EsAw network-id 1",
             CandidateType::Host, true, true},
        Good{"Srflx", "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 192.168.1.20 rport 50000",
             "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 192.168.1.20 rport 50000",
             CandidateType::ServerReflexive, true, true},
        Good{"SdpLine", "a=candidate:1 1 UDP 2130706431 2001:db8::5 9000 typ host\r\n",
             "candidate:1 1 UDP 2130706431 2001:db8::5 9000 typ host", CandidateType::Host, true, true},
        Good{"Tcp", "candidate:3 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active generation 0",
             "candidate:3 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active generation 0", CandidateType::Host,
             false, true},
        Good{"Mdns", "candidate:4 1 udp 2122260223 6f1c2c3e-1b9a-4c45-9e2c-0a2b3c4d5e6f.local 55555 typ host",
             "candidate:4 1 udp 2122260223 6f1c2c3e-1b9a-4c45-9e2c-0a2b3c4d5e6f.local 55555 typ host",
             CandidateType::Host, true, false},
        Good{"RelayExtraBlanks", "candidate:5  1 udp 41885439 198.51.100.4 3478 typ relay raddr 0.0.0.0 rport 0",
             "candidate:5 1 udp 41885439 198.51.100.4 3478 typ relay raddr 0.0.0.0 rport 0", CandidateType::Relay, true,
             true},
        Good{"Prflx", "candidate:a+/9 256 udp 4294967295 10.0.0.1 65535 typ prflx",
             "candidate:a+/9 256 udp 4294967295 10.0.0.1 65535 typ prflx", CandidateType::PeerReflexive, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// generation comes after the related address, so it lands among the extensions that extension()
// looks up by name. An absent name gives an empty result.
TEST(Candidate, Fields) {
  auto c = Candidate::parse("candidate:1 1 udp 100 10.0.0.1 5000 typ srflx raddr 10.0.0.2 rport 6000 generation 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->foundation, "1");
  EXPECT_EQ(c->priority, 100u);
  EXPECT_EQ(c->port, 5000);
  EXPECT_EQ(c->related_address, "10.0.0.2");
  EXPECT_EQ(c->related_port, 6000);
  EXPECT_EQ(c->extension("generation"), "0");
  EXPECT_FALSE(c->extension("ufrag"));
}

struct Bad {
  const char* name;
  const char* text;
  const char* error;
  friend void PrintTo(const Bad& row, std::ostream* os) { *os << row.name; }
};

class CandidateReject : public ::testing::TestWithParam<Bad> {};

TEST_P(CandidateReject, WithItsReason) {
  auto c = Candidate::parse(GetParam().text);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find(GetParam().error), std::string::npos) << c.error().message();
}

// Each rejected line sits just past one limit: a 33-character foundation, component 0 or 257, a
// priority of 2^32 or a negative one, port 65536, an address with a prefix length, a misspelt typ
// keyword, an unknown type name, an extension key with no value, a non-numeric rport, and a
// control byte in an extension value.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidateReject,
    ::testing::Values(Bad{"Empty", "", "missing \"candidate:\""},
                      Bad{"NoPrefix", "1 1 udp 1 10.0.0.1 1 typ host", "missing \"candidate:\""},
                      Bad{"TooFewFields", "candidate:1 1 udp 1 10.0.0.1 1 typ", "fields"},
                      Bad{"LongFoundation", "candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 1 typ host",
                          "foundation"},
                      Bad{"ComponentZero", "candidate:1 0 udp 1 10.0.0.1 1 typ host", "component"},
                      Bad{"Component257", "candidate:1 257 udp 1 10.0.0.1 1 typ host", "component"},
                      Bad{"PriorityOverflow", "candidate:1 1 udp 4294967296 10.0.0.1 1 typ host", "priority"},
                      Bad{"NegativePriority", "candidate:1 1 udp -1 10.0.0.1 1 typ host", "priority"},
                      Bad{"PortOverflow", "candidate:1 1 udp 1 10.0.0.1 65536 typ host", "port"},
                      Bad{"BadAddress", "candidate:1 1 udp 1 10.0.0.1/8 1 typ host", "address"},
                      Bad{"NoTyp", "candidate:1 1 udp 1 10.0.0.1 1 type host", "typ"},
                      Bad{"UnknownType", "candidate:1 1 udp 1 10.0.0.1 1 typ weird", "type"},
                      Bad{"DanglingExtension", "candidate:1 1 udp 1 10.0.0.1 1 typ host generation", "without a value"},
                      Bad{"BadRport", "candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr 0.0.0.0 rport x", "related port"},
                      Bad{"ControlByte", "candidate:1 1 udp 1 10.0.0.1 1 typ host name v\x01", "extension value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Priority, Formulas) {
  // The host priority Chrome writes for its first IPv4 interface.
  EXPECT_EQ(candidate_priority(CandidateType::Host, 65535), 2130706431u);
  // Worked example: host type preference 126 gives 126·2^24 + 65535·2^8 + 255 (component 1) =
  // 2130706431. Server reflexive, with preference 100, gives 1694498815. Peer reflexive, with
  // preference 110 and local preference 0, gives 110·2^24 + 255.
  EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, 65535), 1694498815u);
  EXPECT_EQ(candidate_priority(CandidateType::PeerReflexive, 0), 110u << 24 | 255u);
  // RFC 8445 6.1.2.3, with G the controlling side's priority.
  EXPECT_EQ(pair_priority(10, 20), (10ull << 32) + 40 + 0);
  // Swapping the sides keeps min(10,20)·2^32 + 2·max(10,20) = 40. The last term is 1 only when the
  // controlling priority G exceeds the controlled one.
  EXPECT_EQ(pair_priority(20, 10), (10ull << 32) + 40 + 1);
  // A host-host pair outranks a srflx-host pair because the smaller of the two priorities fills
  // the top 32 bits.
  EXPECT_GT(pair_priority(2130706431u, 2130706431u), pair_priority(1694498815u, 2130706431u));
}

// The rows probe both edges of each range: 0–3 is STUN, 20–63 is DTLS and 128–191 is RTP/RTCP. The
// bytes 4–19, 64–127 and 192–255 are Other.
TEST(Demux, FirstByteRanges) {
  struct Row {
    int first;
    DatagramKind kind;
  };
  const Row rows[] = {{0, DatagramKind::Stun},
                      {3, DatagramKind::Stun},
                      {4, DatagramKind::Other},
                      {16, DatagramKind::Other},
                      {19, DatagramKind::Other},
                      {20, DatagramKind::Dtls},
                      {22, DatagramKind::Dtls},
                      {63, DatagramKind::Dtls},
                      {64, DatagramKind::Other},
                      {79, DatagramKind::Other},
                      {127, DatagramKind::Other},
                      {128, DatagramKind::RtpRtcp},
                      {0x80 | 0x3f, DatagramKind::RtpRtcp},
                      {191, DatagramKind::RtpRtcp},
                      {192, DatagramKind::Other},
                      {255, DatagramKind::Other}};
  for (const auto& row : rows) {
    // The second byte is the same for every row, so only the first byte differs between rows.
    const std::array<std::byte, 2> datagram{std::byte(row.first), std::byte{0}};
    EXPECT_EQ(classify_datagram(datagram), row.kind) << "first byte " << row.first;
  }
  // An empty datagram has no first byte and is classified as Other.
  EXPECT_EQ(classify_datagram({}), DatagramKind::Other);
}

}  // namespace
}  // namespace velto::webrtc::ice
