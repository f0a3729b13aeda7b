/*
 * Builds and tears down the three-namespace home network with shell calls to ip and nft, starts
 * coturn and miniupnpd inside it, and reruns the current gtest as a child process inside the lan.
 * The servers show readiness only through logs and /proc socket tables, so each start polls those
 * with wait_until. The constructor's failure path, teardown and sweep_stale_namespaces all end in
 * delete_namespace, which kills what still runs inside before deleting. run_in_lan ties it
 * together: the parent builds the net, runs prepare, reruns the test in the lan and destroys the
 * net, while the copy only reads the names from its environment.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace velto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened yields an empty string, which callers read as not bound or not yet
// logged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// /proc/net/udp writes a local IPv4 address as the in-memory word in hex.
std::string proc_net_address(const std::string& ip, unsigned short port) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", d, c, b, a, port);
}

// Whether the namespace of process `pid` has a UDP socket bound to ip:port.
bool udp_bound(pid_t pid, const std::string& ip, unsigned short port) {
  // /proc/<pid>/net/udp lists every socket of the namespace that pid is in, so the pid only
  // selects the namespace.
  return read_file(fmt::format("/proc/{}/net/udp", pid)).find(proc_net_address(ip, port)) != std::string::npos;
}

// Waits for `ready`, checking every 20 ms: the servers started here tell of
// their readiness only through their logs and sockets.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The files `ip netns exec` mounts over /etc for processes in namespace `name`.
fs::path netns_etc(const std::string& name) { return fs::path("/etc/netns") / name; }

void delete_namespace(const std::string& name) noexcept {
  std::error_code ec;
  fs::remove_all(netns_etc(name), ec);
  fs::remove(netns_etc(name).parent_path(), ec);  // only when no other namespace has files there
  // Failures are swallowed because this runs from noexcept teardown.
  try {
    // Whatever still runs inside (a server of a crashed test) goes first.
    const auto pids = shell(fmt::format("ip netns pids {} 2>/dev/null || true", name));
    std::istringstream in(pids);
    // Reading stops at the first thing that is not a number; an empty list kills nothing.
    for (pid_t pid = 0; in >> pid;) ::kill(pid, SIGKILL);
    // With || true, deleting a namespace that was never added is not an error, so teardown can
    // call this for all three names.
    shell(fmt::format("ip netns del {} 2>/dev/null || true", name));
  } catch (...) {
  }
}

// Whether `pid` still runs (a zombie, whose parent has not reaped it yet, does not).
bool process_alive(pid_t pid) {
  // Only ESRCH proves the pid gone; EPERM and other errors fall through to /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  // rfind skips any ')' inside the command name; the state letter sits two characters after the
  // last one, and an empty read (the process just ended) counts as gone.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Namespaces of test programs that ended without their destructors.
void sweep_stale_namespaces() {
  // The first group is the pid of the test program that made the namespace, as in the names
  // RouterNet's constructor builds.
  static const std::regex pattern("^velto-([0-9]+)-[0-9]+-(lan|rtr|wan)$");
  // /etc/netns is swept too, since its folders can outlive their /run/netns entry.
  for (const char* folder : {"/run/netns", "/etc/netns"}) {
    std::error_code ec;
    std::vector<std::string> stale;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const auto name = entry.path().filename().string();
      std::smatch m;
      if (!std::regex_match(name, m, pattern)) continue;
      const auto pid = static_cast<pid_t>(std::stol(m[1].str()));
      // Namespaces of this program and of live test programs are kept, so parallel runs leave each
      // other alone.
      if (pid == ::getpid() || process_alive(pid)) continue;
      stale.push_back(name);
    }
    // Deletion waits until the listing is done, so the folder does not change while it is being
    // iterated.
    for (const auto& name : stale) delete_namespace(name);
  }
}

// Atomic, so RouterNets made on several threads still get distinct names.
std::atomic<int> net_counter{0};

}  // namespace

std::string shell(const std::string& command) {
  // Standard error is merged so a failure's message carries it.
  const std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal counts as failed, like a non-zero exit.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("`{}` failed: {}", command, output));
  }
  return output;
}

std::string netns_shell(const std::string& ns, const std::string& command) {
  // The command goes to sh -c as one argument; single quotes inside it are closed and escaped.
  std::string quoted = "'";
  // For example echo 'a' becomes 'echo '\''a'\''' as a single shell word.
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return shell(fmt::format("ip netns exec {} sh -c {}", ns, quoted));
}

void in_netns(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  // setns moves only the calling thread, so a throwaway thread enters the namespace and the
  // caller's thread stays where it was.
  std::thread worker([&] {
    try {
      // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open namespace " + ns);
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) throw std::runtime_error("cannot enter namespace " + ns);
      fn();
    } catch (...) {
      // An exception cannot cross threads, so it is kept here and rethrown after the join.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::optional<RouterNetNames> RouterNetNames::from_env() {
  const char* lan = std::getenv("VELTO_NETNS_LAN");
  const char* router = std::getenv("VELTO_NETNS_ROUTER");
  const char* wan = std::getenv("VELTO_NETNS_WAN");
  const char* dir = std::getenv("VELTO_NETNS_DIR");
  // All four variables must be set; if any is missing the result is nothing.
  if (lan == nullptr || router == nullptr || wan == nullptr || dir == nullptr) return std::nullopt;
  return RouterNetNames{.lan = lan, .router = router, .wan = wan, .dir = dir};
}

// The reverse of from_env: these lines are what the copy's from_env reads back.
std::vector<std::string> RouterNetNames::env() const {
  return {"VELTO_NETNS_LAN=" + lan, "VELTO_NETNS_ROUTER=" + router, "VELTO_NETNS_WAN=" + wan,
          "VELTO_NETNS_DIR=" + dir.string()};
}

RouterNet::RouterNet(RouterNetOptions options) {
  // Namespaces left by dead test programs are cleared before new ones are added.
  sweep_stale_namespaces();
  // For pid 4242 the first net is velto-4242-0-lan, -rtr and -wan, the form the sweep pattern
  // matches.
  const auto base = fmt::format("velto-{}-{}", ::getpid(), net_counter.fetch_add(1));
  names_.lan = base + "-lan";
  names_.router = base + "-rtr";
  names_.wan = base + "-wan";
  try {
    // The first add doubles as the probe: its failure becomes NetnsUnavailable, which run_in_lan
    // turns into a skip, while later failures stay ordinary errors.
    shell("ip netns add " + names_.lan);
  } catch (const std::exception& e) {
    throw NetnsUnavailable(e.what());
  }
  // The destructor does not run when a constructor throws, so on any later failure teardown
  // removes whatever was made; all three names are set already.
  try {
    temp_ = std::make_unique<TempDir>("velto-netns");
    names_.dir = temp_->path();
    shell("ip netns add " + names_.router);
    shell("ip netns add " + names_.wan);
    const auto& L = names_.lan;
    const auto& R = names_.router;
    const auto& W = names_.wan;
    for (const auto* ns : {&L, &R, &W}) shell(fmt::format("ip -n {} link set lo up", *ns));
    // The lan's name service: its own hosts file, and a name server on its
    // loopback that refuses at once (or that a test plays itself).
    fs::create_directories(netns_etc(L));
    std::ofstream(netns_etc(L) / "hosts") << "127.0.0.1 localhost\n" << options.lan_hosts;
    std::ofstream(netns_etc(L) / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";
    // Each veth pair is made inside a namespace with its peer moved straight
    // to the other one: no end ever appears in the root namespace.
    shell(fmt::format("ip -n {} link add eth0 type veth peer name lan0 netns {}", L, R));
    shell(fmt::format("ip -n {} link add wan0 type veth peer name eth0 netns {}", R, W));
    shell(fmt::format("ip -n {} addr add {}/24 dev eth0", L, kLanIp));
    shell(fmt::format("ip -n {} link set eth0 up", L));
    // Without this route the lan host reaches only its own /24.
    if (options.lan_default_route) shell(fmt::format("ip -n {} route add default via {}", L, kRouterLanIp));
    shell(fmt::format("ip -n {} addr add {}/24 dev lan0", R, kRouterLanIp));
    shell(fmt::format("ip -n {} addr add {}/24 dev wan0", R, kRouterWanIp));
    shell(fmt::format("ip -n {} link set lan0 up", R));
    shell(fmt::format("ip -n {} link set wan0 up", R));
    shell(fmt::format("ip -n {} addr add {}/24 dev eth0", W, kStunIp1));
    shell(fmt::format("ip -n {} addr add {}/24 dev eth0", W, kStunIp2));
    shell(fmt::format("ip -n {} link set eth0 up", W));
    // Forwarding lets lan packets cross the router to the wan, where the masquerade rewrites them.
    netns_shell(R, "echo 1 > /proc/sys/net/ipv4/ip_forward");
    // The chains miniupnpd fills, and the router's own masquerade.
    const auto rules = dir() / "router.nft";
    // Doubled braces are fmt's escape for literal braces; the only substitution is the optional
    // random after masquerade.
    std::ofstream(rules) << fmt::format(
        "table inet filter {{\n"
        "  chain forward {{ type filter hook forward priority 0; policy accept; jump miniupnpd; }}\n"
        "  chain miniupnpd {{ }}\n"
        "}}\n"
        "table inet nat {{\n"
        "  chain prerouting {{ type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }}\n"
        "  chain postrouting {{ type nat hook postrouting priority 100; policy accept;\n"
        "    jump postrouting_miniupnpd; oifname \"wan0\" masquerade{}; }}\n"
        "  chain prerouting_miniupnpd {{ }}\n"
        "  chain postrouting_miniupnpd {{ }}\n"
        "}}\n",
        options.random_masquerade ? " random" : "");
    netns_shell(R, "nft -f " + rules.string());
  } catch (...) {
    teardown();
    throw;
  }
}

RouterNet::~RouterNet() { teardown(); }

void RouterNet::teardown() noexcept {
  // Servers stop before their namespaces go, and the folder with their configs and logs goes last.
  miniupnpd_.reset();
  stun_.reset();
  for (const auto* ns : {&names_.lan, &names_.router, &names_.wan}) {
    if (!ns->empty()) delete_namespace(*ns);
  }
  temp_.reset();
}

void RouterNet::start_stun() {
  // Calling again while coturn runs does nothing.
  if (stun_) return;
  const auto conf = dir() / "turnserver.conf";
  std::ofstream(conf) << fmt::format(
      "stun-only\nno-tls\nno-dtls\nno-cli\nlistening-ip={}\nlistening-ip={}\nlistening-port={}\n"
      "log-file=stdout\npidfile={}\nuserdb={}\n",
      kStunIp1, kStunIp2, kStunPort, (dir() / "turnserver.pid").string(), (dir() / "turnserver.db").string());
  const auto log = dir() / "turnserver.log";
  // ip netns exec runs coturn inside the wan; its output goes to the log shown when it fails to
  // start.
  stun_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"ip", "netns", "exec", wan(), "turnserver", "-c", conf.string()},
      ChildOptions{.env = {}, .cwd = std::nullopt, .output = log});
  const auto pid = stun_->pid();
  // Ready only once both wan addresses are bound on the STUN port, polled for up to 20 s.
  if (!wait_until([&] { return udp_bound(pid, kStunIp1, kStunPort) && udp_bound(pid, kStunIp2, kStunPort); }, 20s)) {
    throw std::runtime_error("coturn did not start: " + read_file(log));
  }
}

void RouterNet::start_miniupnpd(const MiniupnpdOptions& options) {
  start_stun();
  // A running miniupnpd is stopped first, so every call starts from a fresh config.
  stop_miniupnpd();
  // The run number names the config and log, so lines in an earlier run's log cannot satisfy this
  // run's readiness check.
  const auto run = ++miniupnpd_runs_;
  const auto conf = dir() / fmt::format("miniupnpd-{}.conf", run);
  const auto leases = dir() / "miniupnpd.leases";
  // Truncated and rewritten each run, so leases from an earlier run do not carry over.
  std::ofstream(leases, std::ios::trunc) << options.leases;
  // It refuses a documentation-range WAN address unless STUN confirms it.
  std::ofstream(conf) << fmt::format(
      "ext_ifname=wan0\nlistening_ip=lan0\nenable_upnp={}\nenable_natpmp={}\nsecure_mode=yes\n"
      "ext_perform_stun=yes\next_stun_host={}\next_stun_port={}\nlease_file={}\n"
      "upnp_table_name=filter\nupnp_nat_table_name=nat\nupnp_forward_chain=miniupnpd\n"
      "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n{}"
      "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
      options.upnp ? "yes" : "no", options.natpmp ? "yes" : "no", kStunIp1, kStunPort, leases.string(),
      options.igd_v1 ? "force_igd_desc_v1=yes\n" : "");
  const auto log = dir() / fmt::format("miniupnpd-{}.log", run);
  miniupnpd_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"ip", "netns", "exec", router(), "miniupnpd", "-d", "-f",
                                                              conf.string(), "-P", (dir() / "miniupnpd.pid").string()},
                                     ChildOptions{.env = {}, .cwd = std::nullopt, .output = log});
  const auto pid = miniupnpd_->pid();
  const bool ready = wait_until(
      [&] {
        const auto text = read_file(log);
        if (options.upnp &&
            (text.find("HTTP listening on port") == std::string::npos || !udp_bound(pid, "0.0.0.0", 1900)))
          return false;
        if (options.natpmp && !udp_bound(pid, kRouterLanIp, 5351)) return false;
        // A process that died after binding still counts as not ready, and the wait runs on to the
        // 30 s limit.
        return miniupnpd_->running();
      },
      30s);
  if (!ready) throw std::runtime_error("miniupnpd did not start: " + read_file(log));
}

void RouterNet::stop_miniupnpd() { miniupnpd_.reset(); }

bool in_rerun_child() {
  const char* flag = std::getenv("VELTO_NETNS_CHILD");
  return flag != nullptr && std::string_view(flag) == "1";
}

void rerun_current_test_in(const std::string& ns, const std::vector<std::string>& env, std::chrono::seconds timeout) {
  // current_test_info is null outside a running test, so this must be called from a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto name = fmt::format("{}.{}", info->test_suite_name(), info->name());
  // The copy is this same binary, found through /proc/self/exe.
  const auto self = fs::read_symlink("/proc/self/exe");
  TempDir out_dir("velto-rerun");
  const auto output = out_dir / "output.txt";
  std::vector<std::string> child_env = env;
  // in_rerun_child checks this flag, so the copy takes the child branch of run_in_lan.
  child_env.emplace_back("VELTO_NETNS_CHILD=1");
  ChildProcess child({"ip", "netns", "exec", ns, self.string(), "--gtest_filter=" + name, "--gtest_color=no"},
                     ChildOptions{.env = child_env, .cwd = std::nullopt, .output = output});
  const auto status = child.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!status) {
    // On timeout the copy is stopped before its partial output is reported.
    child.stop();
    ADD_FAILURE() << "the copy in namespace " << ns << " did not finish within " << timeout.count() << " s:\n"
                  << read_file(output);
    return;
  }
  const auto text = read_file(output);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << "the copy in namespace " << ns << " failed:\n" << text;
  } else if (text.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the copy in namespace " << ns << " ran no test:\n" << text;
  }
}

LanRun run_in_lan(const RouterNetOptions& options, const std::function<void(RouterNet&)>& prepare) {
  if (in_rerun_child()) {
    // Static, so the capture is made once and lives for the rest of the copy.
    static const LogCapture echo(base::log::Level::Debug, true);
    return {.names = RouterNetNames::from_env(), .skip = {}};
  }
  try {
    // net lives to the end of this block, so its servers outlast the copy and are torn down right
    // after it.
    RouterNet net(options);
    prepare(net);
    rerun_current_test_in(net.lan(), net.names().env());
  } catch (const NetnsUnavailable& e) {
    return {.names = std::nullopt, .skip = std::string("network namespaces unavailable: ") + e.what()};
  }
  // Empty names and an empty skip make LAN_COPY_ONLY return here, since the copy already ran the
  // body.
  return {};
}

}  // namespace velto::test
