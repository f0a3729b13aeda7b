/*
 * Tests the address filters: which interface names and IP addresses may carry candidates, which
 * IPv4 addresses count as public, and how local_ipv4 picks a LAN address. The namespace helper
 * forks a child and moves it into a fresh network namespace. There it runs the setup commands and
 * reports local_ipv4's outcome as its exit code, so the machine's real routes never decide those
 * cases.
 */
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "rtc/net/address.hpp"

namespace velto::rtc::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

// Ordinary wired and wireless names must pass, including a numbered one like "Ethernet 2".
TEST(AddressFilters, UsableInterfaces) {
  for (const char* name : {"Ethernet", "Wi-Fi", "eth0", "wlan0", "enp3s0", "Ethernet 2"}) {
    EXPECT_TRUE(is_usable_interface(name)) << name;
  }
  // Virtual, tunnel, container and similar adapters are rejected. "StUnTmAn" and "metapod" are
  // rejected too, so a filter that matched only whole names or only one letter case would fail
  // here.
  for (const char* name : {"vEthernet (WSL)",
                           "VMware Network Adapter VMnet8",
                           "Bluetooth Network Connection",
                           "Teredo Tunneling Pseudo-Interface",
                           "OpenVPN TAP-Windows6",
                           "docker0",
                           "veth12ab",
                           "utun3",
                           "wg0-WireGuard",
                           "ZeroTier One",
                           "Hamachi",
                           "isatap.{X}",
                           "awdl0",
                           "llw0",
                           "NordLynx",
                           "VirtualBox Host-Only",
                           "vboxnet0",
                           "Hyper-V Virtual",
                           "vmenet0",
                           "IPsec",
                           "Tunnel",
                           "StUnTmAn",
                           "metapod"}) {
    EXPECT_FALSE(is_usable_interface(name)) << name;
  }
}

// The 24.x/27.x rows beside the rejected 25.x/26.x rows pin the blocked range to exactly those two
// /8s. Private and 100.64 addresses pass, but the unspecified, loopback, link-local, multicast,
// broadcast and IPv4-mapped forms do not.
TEST(AddressFilters, UsableIp) {
  struct Row {
    const char* address;
    bool usable;
  };
  const Row rows[] = {
      {"2001:db8::1", true},  {"2400::1", true},          {"3fff::1", true},
      {"fe80::1", false},     {"fd00::1", false},         {"::1", false},
      {"::", false},          {"ff02::1", false},         {"::ffff:192.168.1.1", false},
      {"25.1.2.3", false},    {"26.200.1.1", false},      {"24.1.2.3", true},
      {"27.1.2.3", true},     {"192.168.1.10", true},     {"10.0.0.5", true},
      {"172.16.0.1", true},   {"100.64.0.1", true},       {"0.0.0.1", true},
      {"0.0.0.0", false},     {"127.0.0.1", false},       {"127.255.0.1", false},
      {"169.254.1.1", false}, {"224.0.0.1", false},       {"239.255.255.250", false},
      {"240.0.0.1", true},    {"255.255.255.255", false},
  };
  // make_address throws on text it cannot parse, so every row must be a valid literal.
  for (const auto& row : rows) EXPECT_EQ(usable_ip(make_address(row.address)), row.usable) << row.address;
}

TEST(AddressFilters, PublicIpv4) {
  struct Row {
    const char* address;
    bool is_public;
  };
  const Row rows[] = {
      {"8.8.8.8", true},     {"0.0.0.0", false},         {"0.1.2.3", true},          {"10.1.1.1", false},
      {"127.0.0.1", false},  {"172.15.255.255", true},   {"172.16.0.0", false},      {"172.31.255.255", false},
      {"172.32.0.1", true},  {"192.168.0.1", false},     {"169.254.10.10", false},   {"224.0.0.1", false},
      {"239.1.1.1", false},  {"240.0.0.1", true},        {"255.255.255.255", false}, {"192.0.2.200", false},
      {"192.0.3.1", true},   {"198.51.100.1", false},    {"203.0.113.9", false},     {"100.63.255.255", true},
      {"100.64.0.0", false}, {"100.127.255.255", false}, {"100.128.0.0", true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_public_ipv4(make_address_v4(row.address)), row.is_public) << row.address;
}

TEST(AddressFilters, LocalIpv4IsNeverLoopbackOrUnspecified) {
  // Whatever this machine's routes are, the answer is a LAN address or none.
  if (auto lan = local_ipv4()) {
    // Checking the first byte rejects the whole 127/8, not only 127.0.0.1.
    EXPECT_NE(lan->to_bytes()[0], 127);
    EXPECT_FALSE(lan->is_unspecified());
  }
}

// Runs local_ipv4 in a network namespace of its own, after `setup` (shell
// commands in that namespace). 0: none, 1: an address, 2: no namespace.
int local_ipv4_in_namespace(const char* setup) {
  // The parent returns 0 or 1 from local_ipv4, 2 when unshare fails, 3 when setup fails, or -1
  // when the child did not exit normally, for example when it was killed by a signal.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit leaves the child without running the parent's atexit handlers or flushing its copied
    // stdio buffers.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    // An empty setup skips std::system entirely; a failed command gives 3, which the callers'
    // expected 0 or 1 turn into a failure.
    if (setup[0] != '\0' && std::system(setup) != 0) ::_exit(3);
    ::_exit(local_ipv4() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AddressFilters, LocalIpv4WithoutAnIpv4Route) {
  // With no setup the namespace has only its down loopback and no routes.
  const auto offline = local_ipv4_in_namespace("");
  // All three cases need a namespace, so a 2 here skips them all rather than failing.
  if (offline == 2) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(offline, 0);
  // Loopback up and only an IPv6 default route.
  EXPECT_EQ(local_ipv4_in_namespace("ip link set lo up && ip -6 route add default dev lo"), 0);
  // With an IPv4 default route (sending nothing: the route only picks the
  // source address) it finds the address.
  EXPECT_EQ(local_ipv4_in_namespace("ip link set lo up && ip addr add 192.168.77.2/32 dev lo && "
                                    "ip route add default dev lo src 192.168.77.2"),
            1);
}

}  // namespace
}  // namespace velto::rtc::net
