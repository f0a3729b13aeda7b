/*
 * Checks is_public_ipv4 against a table of addresses and the verdict each should get. Most rows
 * sit just inside or just outside the edge of a block that is not routed on the public internet,
 * so a boundary that is off by one shows up.
 */
#include "rtc/addr_filter.hpp"

#include <gtest/gtest.h>

namespace velto::rtc {
namespace {

TEST(IsPublicIpv4, KnowsTheBlocksTheInternetDoesNotRoute) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"0.0.0.0", false},         {"0.0.0.1", true},          {"10.0.0.5", false},       {"127.0.0.1", false},
      {"172.15.255.255", true},   {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.0.2", false},     {"169.254.1.1", false},     {"224.0.0.1", false},      {"239.255.255.250", false},
      {"240.0.0.1", true},        {"255.255.255.255", false}, {"192.0.2.200", false},    {"192.0.3.1", true},
      {"198.51.100.1", false},    {"203.0.113.9", false},     {"100.63.255.255", true},  {"100.64.0.0", false},
      {"100.127.255.255", false}, {"100.128.0.0", true},      {"198.18.0.1", true},      {"8.8.8.8", true},
  };
  for (const auto& c : cases) {
    // The address is streamed into the message because one test covers every row, and a failure
    // must name the row that failed.
    EXPECT_EQ(is_public_ipv4(boost::asio::ip::make_address_v4(c.ip)), c.want) << c.ip;
  }
}

}  // namespace
}  // namespace velto::rtc
