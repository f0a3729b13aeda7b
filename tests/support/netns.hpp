#pragma once
// Network namespaces that a test makes itself, so that real routers and
// STUN servers can run without any traffic leaving the machine.
//
// RouterNet is a home network in three namespaces joined by veth pairs, with
// no end in the root namespace:
//   lan     192.168.77.2/24 on "eth0", default route via the router
//   router  192.168.77.1/24 on "lan0" | 198.18.0.1/24 on "wan0", masquerading towards the wan
//   wan     198.18.0.2 and 198.18.0.3 on "eth0": the "internet" with the STUN servers
// The wan side uses the benchmarking block 198.18.0.0/15, which no network
// routes but the program counts as public; the documentation blocks would
// be taken for a second NAT.
// Names carry the test program's pid and a counter, so parallel test runs do
// not collide; the destructor stops every server and deletes the
// namespaces, also when the test failed. Namespaces left by a test program
// that crashed are swept by the next one.
//
// Code under test runs inside "lan" as a second copy of the test program
// (rerun_current_test_in): the whole process then sees the lan namespace,
// including the per-process views in /proc (the routing table a NAT-PMP
// client reads for its gateway), and the lan's own /etc/hosts and
// /etc/resolv.conf (from /etc/netns/<lan>/, which `ip netns exec` mounts), so
// no name lookup leaves the machine.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::test {

// Thrown when this machine cannot make network namespaces.
struct NetnsUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `command` with /bin/sh and returns its output (standard error
// included); throws with that output when it fails.
std::string shell(const std::string& command);
// The same inside network namespace `ns`.
std::string netns_shell(const std::string& ns, const std::string& command);

// Runs `fn` on a thread that has entered network namespace `ns`, and waits
// for it. Sockets that `fn` opens belong to `ns` for their whole life, from
// whatever thread they are used later. Rethrows what `fn` throws.
void in_netns(const std::string& ns, const std::function<void()>& fn);

// The names a RouterNet hands to the copy of the test that runs inside it.
struct RouterNetNames {
  std::string lan, router, wan;
  std::filesystem::path dir;  // the RouterNet's working folder
  // In a copy started by rerun_current_test_in; none elsewhere.
  static std::optional<RouterNetNames> from_env();
  std::vector<std::string> env() const;
};

struct RouterNetOptions {
  bool lan_default_route = true;   // false: the lan host has no route to the internet
  bool random_masquerade = false;  // endpoint-dependent mapping instead of endpoint-independent
  // Lines of the lan host's own /etc/hosts ("198.18.0.2 stun.example.net"),
  // the only names it can look up: its name server is 127.0.0.1 inside the
  // lan, where nothing answers unless a test serves port 53 there itself.
  std::string lan_hosts{};
};

struct MiniupnpdOptions {
  bool upnp = true;
  bool natpmp = true;
  bool igd_v1 = true;  // describe itself as an IGD v1 (no AddAnyPortMapping); else v2
  std::string leases;  // initial lease file, such as "UDP:50000:192.168.77.9:50000:0:other\n"
};

class RouterNet {
 public:
  static constexpr const char* kLanIp = "192.168.77.2";
  static constexpr const char* kRouterLanIp = "192.168.77.1";
  static constexpr const char* kRouterWanIp = "198.18.0.1";
  static constexpr const char* kStunIp1 = "198.18.0.2";
  static constexpr const char* kStunIp2 = "198.18.0.3";
  static constexpr unsigned short kStunPort = 3478;

  // Throws NetnsUnavailable when namespaces cannot be made here.
  explicit RouterNet(RouterNetOptions options = {});
  ~RouterNet();
  RouterNet(const RouterNet&) = delete;
  RouterNet& operator=(const RouterNet&) = delete;

  const RouterNetNames& names() const { return names_; }
  const std::string& lan() const { return names_.lan; }
  const std::string& router() const { return names_.router; }
  const std::string& wan() const { return names_.wan; }
  const std::filesystem::path& dir() const { return names_.dir; }

  // coturn answering STUN Binding requests on both wan addresses, port 3478.
  void start_stun();
  // miniupnpd in the router as UPnP IGD and NAT-PMP gateway; it learns its
  // WAN address by STUN, so coturn is started first when it is not running.
  void start_miniupnpd(const MiniupnpdOptions& options = {});
  void stop_miniupnpd();

 private:
  void teardown() noexcept;

  RouterNetNames names_;
  std::unique_ptr<TempDir> temp_;
  std::unique_ptr<ChildProcess> stun_;
  std::unique_ptr<ChildProcess> miniupnpd_;
  int miniupnpd_runs_ = 0;
};

// True in the copy of the test program that rerun_current_test_in started.
bool in_rerun_child();

// Runs the current test once more, alone, as a copy of this program inside
// network namespace `ns`, with `env` added, and waits for it (at most
// `timeout`). A failure there is reported here with the copy's output.
void rerun_current_test_in(const std::string& ns, const std::vector<std::string>& env,
                           std::chrono::seconds timeout = std::chrono::seconds(180));

// A test whose body runs inside a RouterNet's lan. In the test program
// proper, run_in_lan builds the network, lets `prepare` start its servers,
// runs the test again inside the lan namespace and returns no names (or the
// reason to skip, when namespaces cannot be made). In that copy it returns
// the network's names, and the test body goes on; the copy's log lines go
// to standard error, shown when it fails.
struct LanRun {
  std::optional<RouterNetNames> names;
  std::string skip;
};
LanRun run_in_lan(const RouterNetOptions& options, const std::function<void(RouterNet&)>& prepare);

}  // namespace velto::test

// Ends the test function outside the lan copy (and skips where namespaces cannot be made).
#define LAN_COPY_ONLY(lan)                             \
  if (!(lan).skip.empty()) GTEST_SKIP() << (lan).skip; \
  if (!(lan).names) return
