#include "rtc/net/natpmp/wire.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace velto::rtc::net::natpmp {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

template <std::size_t N>
std::vector<std::byte> vec(const std::array<std::byte, N>& a) {
  return {a.begin(), a.end()};
}

TEST(NatPmpWire, Requests) {
  EXPECT_EQ(vec(public_address_request()), bytes({0, 0}));
  // version 0, opcode 1 (UDP), reserved, internal 50000 (0xC350), external 50001, lifetime 86400 (0x00015180)
  EXPECT_EQ(vec(map_udp_request(50000, 50001, 86400)),
            bytes({0, 1, 0, 0, 0xC3, 0x50, 0xC3, 0x51, 0x00, 0x01, 0x51, 0x80}));
  EXPECT_EQ(vec(map_udp_request(50000, 50000, 0)), bytes({0, 1, 0, 0, 0xC3, 0x50, 0xC3, 0x50, 0, 0, 0, 0}));
}

TEST(NatPmpWire, Responses) {
  // Public address 198.51.100.1, epoch 0x00000102.
  const auto address = parse_response(bytes({0, 128, 0, 0, 0, 0, 1, 2, 198, 51, 100, 1}));
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(*address, (Response{.opcode = 128,
                                .result_code = 0,
                                .epoch = 258,
                                .public_address = boost::asio::ip::make_address_v4("198.51.100.1")}));
  // UDP mapping of internal 50000 to external 40001 for 7200 s.
  const auto mapped = parse_response(bytes({0, 129, 0, 0, 0, 0, 0, 9, 0xC3, 0x50, 0x9C, 0x41, 0, 0, 0x1C, 0x20}));
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  EXPECT_EQ(mapped->opcode, 129);
  EXPECT_EQ(mapped->internal_port, 50000);
  EXPECT_EQ(mapped->mapped_port, 40001);
  EXPECT_EQ(mapped->lifetime, 7200u);
  // A refusal (result 2, not authorized) may be cut after its header.
  const auto refused = parse_response(bytes({0, 129, 0, 2, 0, 0, 0, 9}));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->result_code, 2);
}

TEST(NatPmpWire, RejectsWhatIsNoResponse) {
  const std::vector<std::byte> bad[] = {
      bytes({}),
      bytes({0, 128, 0, 0, 0, 0, 0}),                          // shorter than a header
      bytes({1, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),           // version 1
      bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),             // a request
      bytes({0, 128, 0, 0, 0, 0, 0, 0, 1, 2}),                 // successful but cut
      bytes({0, 129, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}),  // successful but cut
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_response(b).has_value()) << b.size();
}

}  // namespace
}  // namespace velto::rtc::net::natpmp
