// A Chromium viewer decodes from the test host while the host's shared
// socket is flooded by someone who can send from any address: DTLS records
// that cannot authenticate, from the viewer's own address, and forged ICE
// checks whose error answers would land on a spoofed victim. Chromium, the
// server, the host and the flood all live in the test's loopback-only
// namespace; the raw socket that forges the sources needs root, as the
// namespace itself does.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tests/support/browser.hpp"
#include "tests/support/host/test_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/spoofed_udp.hpp"
#include "webrtc/ice/reply_limiter.hpp"
#include "webrtc/stun/message.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Sends datagrams with a forged source at a steady rate from a thread of its
// own until it is stopped. `make` writes the n-th datagram and returns how
// many DTLS records (or requests) it holds.
class PacedFlood {
 public:
  using Make = std::function<std::size_t(std::uint64_t n, std::vector<std::byte>& out)>;

  PacedFlood(udp::endpoint from, udp::endpoint to, double per_second, Make make)
      : from_(from), to_(to), per_second_(per_second), make_(std::move(make)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedFlood() { stop(); }
  PacedFlood(const PacedFlood&) = delete;
  PacedFlood& operator=(const PacedFlood&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `count` datagrams went out (false after `limit`, or when the
  // flood ended on an error).
  bool wait_sent(std::uint64_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return progress_.wait_for(lock, limit, [&] { return datagrams_ >= count || !error_.empty(); }) && error_.empty();
  }
  std::uint64_t datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::uint64_t items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() {
    SpoofedUdp raw;
    std::vector<std::byte> datagram;
    // Owed datagrams accrue with time; a thread kept from running sends at
    // most a tenth of a second's worth at once instead of the whole backlog.
    double owed = 0;
    auto last = Clock::now();
    std::uint64_t n = 0;
    while (!stopping_) {
      const auto now = Clock::now();
      owed = std::min(owed + std::chrono::duration<double>(now - last).count() * per_second_, per_second_ / 10);
      last = now;
      for (; owed >= 1; owed -= 1) {
        datagram.clear();
        const auto items = make_(n++, datagram);
        try {
          raw.send(from_, to_, datagram);
        } catch (const std::system_error& e) {
          // A full queue on the way loses the datagram, as the network would.
          if (e.code().value() == ENOBUFS || e.code().value() == EAGAIN) continue;
          std::lock_guard lock(mutex_);
          error_ = e.what();
          progress_.notify_all();
          return;
        }
        std::lock_guard lock(mutex_);
        ++datagrams_;
        items_ += items;
      }
      progress_.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  }

  udp::endpoint from_, to_;
  double per_second_;
  Make make_;
  mutable std::mutex mutex_;
  std::condition_variable progress_;
  std::uint64_t datagrams_ = 0;
  std::uint64_t items_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// --- forged DTLS records ------------------------------------------------------------

// One record header: type, DTLS 1.2, epoch, 48-bit sequence number, length;
// then `body` bytes that no key made.
void put_record(std::vector<std::byte>& out, std::uint8_t type, std::uint16_t epoch, std::uint64_t seq,
                std::size_t body, std::uint16_t declared) {
  const std::uint8_t header[13] = {type,
                                   0xfe,
                                   0xfd,
                                   static_cast<std::uint8_t>(epoch >> 8),
                                   static_cast<std::uint8_t>(epoch),
                                   static_cast<std::uint8_t>(seq >> 40),
                                   static_cast<std::uint8_t>(seq >> 32),
                                   static_cast<std::uint8_t>(seq >> 24),
                                   static_cast<std::uint8_t>(seq >> 16),
                                   static_cast<std::uint8_t>(seq >> 8),
                                   static_cast<std::uint8_t>(seq),
                                   static_cast<std::uint8_t>(declared >> 8),
                                   static_cast<std::uint8_t>(declared)};
  for (auto b : header) out.push_back(static_cast<std::byte>(b));
  for (std::size_t i = 0; i < body; ++i) out.push_back(static_cast<std::byte>((seq * 31 + i * 7) & 0xff));
}
void put_record(std::vector<std::byte>& out, std::uint8_t type, std::uint16_t epoch, std::uint64_t seq,
                std::size_t body) {
  put_record(out, type, epoch, seq, body, static_cast<std::uint16_t>(body));
}

constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
// AES-GCM's explicit nonce and tag: no shorter record of a protected epoch
// can authenticate.
constexpr std::size_t kGcmOverhead = 24;
// Sequence numbers far from the viewer's own, so that none is a replay.
constexpr std::uint64_t kForgedSeq = std::uint64_t{1} << 40;

// Records of the current epoch too short to authenticate, one a datagram.
std::size_t short_record(std::uint64_t n, std::vector<std::byte>& out) {
  put_record(out, kApplicationData, 1, kForgedSeq + n, n % kGcmOverhead);
  return 1;
}

// Every kind of record an attacker can make without the keys, in turn, some
// packed several to a datagram as DTLS allows.
std::size_t mixed_records(std::uint64_t n, std::vector<std::byte>& out) {
  const auto seq = kForgedSeq + 4 * n;
  switch (n % 6) {
    case 0: put_record(out, kAlert, 1, seq, n % kGcmOverhead); return 1;
    case 1:  // short records of every type, packed
      put_record(out, kChangeCipherSpec, 1, seq, 1);
      put_record(out, kHandshake, 1, seq + 1, 12);
      put_record(out, kApplicationData, 1, seq + 2, 0);
      return 3;
    case 2:  // long enough, but no key made the tag
      put_record(out, kApplicationData, 1, seq, kGcmOverhead + 1 + n % 400);
      return 1;
    case 3:  // an alert and a handshake message of full length, forged
      put_record(out, kAlert, 1, seq, kGcmOverhead + 2);
      put_record(out, kHandshake, 1, seq + 1, kGcmOverhead + 40);
      return 2;
    case 4:  // epochs the connection is not in
      put_record(out, kHandshake, 0, n, 60);
      put_record(out, kApplicationData, 2, seq, kGcmOverhead + 10);
      return 2;
    default:  // a length that runs past the datagram's end
      put_record(out, kApplicationData, 1, seq, 20, 200);
      return 1;
  }
}

// --- forged ICE checks ----------------------------------------------------------------

// A Binding request that names the host's user fragment and carries a valid
// FINGERPRINT, signed with a password that is not the host's.
std::vector<std::byte> forged_check(const std::string& host_ufrag) {
  webrtc::stun::Message request(webrtc::stun::kBindingRequest, webrtc::stun::random_transaction_id());
  request.add_username(host_ufrag + ":forged");
  request.add_priority(0x6e7f00ff);
  request.add_ice_controlled(0x1234);
  return request.serialize(webrtc::stun::short_term_key("not the host's password"), true);
}

// A UDP socket at an address of the namespace's loopback that the forged
// checks name as their source: it counts the error answers that reach it.
class Victim {
 public:
  Victim() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "victim socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000009);  // 127.0.0.9
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
      throw std::system_error(errno, std::system_category(), "victim bind");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    endpoint_ = udp::endpoint(boost::asio::ip::address_v4(0x7f000009), ntohs(address.sin_port));
    timeval wake{0, 50'000};  // so that the reader sees the stop
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    reader_ = std::thread([this] { read(); });
  }
  ~Victim() {
    stopping_ = true;
    reader_.join();
    ::close(fd_);
  }
  udp::endpoint endpoint() const { return endpoint_; }
  std::uint64_t unauthorized() const { return unauthorized_; }
  std::uint64_t others() const { return others_; }

 private:
  void read() {
    std::byte buffer[1500];
    while (!stopping_) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      auto message = webrtc::stun::Message::parse(std::span(buffer, static_cast<std::size_t>(n)));
      const bool is_401 = message && message->type() == webrtc::stun::kBindingError && message->error_code() &&
                          message->error_code()->code == 401;
      ++(is_401 ? unauthorized_ : others_);
    }
  }

  int fd_ = -1;
  udp::endpoint endpoint_;
  std::atomic<std::uint64_t> unauthorized_{0}, others_{0};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// --- the viewer and the host ------------------------------------------------------------

// One server and one browser for the whole suite.
class Flooded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto error = enter_loopback_namespace()) throw std::runtime_error(*error);
    server_ = new DevServer();
    browser_ = new BrowserHarness();
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete server_;
  }
  void TearDown() override {
    if (!page_.empty()) browser_->request(fmt::format(R"({{"cmd":"close","id":"{}"}})", page_));
  }

  TestHostOptions options() const {
    TestHostOptions o;
    o.server = server_->url();
    return o;
  }
  // Opens the viewer and waits until it decodes.
  void open_viewer(const TestHostOptions& o) {
    page_ = "v1";
    const auto reply = browser_->request(
        fmt::format(R"({{"cmd":"open","id":"{}","url":"{}/{}"}})", page_, server_->url(), fmt::format("{}", o.room)));
    ASSERT_TRUE(reply_ok(reply)) << reply;
    const auto decoding = wait("s.video && s.video.frames_decoded >= 10");
    ASSERT_TRUE(reply_ok(decoding)) << decoding;
  }
  std::string wait(const std::string& until, std::chrono::milliseconds limit = 90s) {
    return browser_->request(
        fmt::format(R"({{"cmd":"wait","id":"{}","until":"{}","timeout_ms":{}}})", page_, until, limit.count()),
        limit + 30s);
  }
  double number(const std::string& expression) {
    const auto reply = browser_->request(fmt::format(
        R"j({{"cmd":"eval","id":"{}","js":"window.veltoState().then(s => Number({}) || 0)"}})j", page_, expression));
    const auto value = json_member(reply, "value");
    return value ? std::stod(*value) : -1;
  }

  // The host's socket and the viewer's address, as the selected pair has them.
  struct Path {
    udp::endpoint host, viewer;
  };
  static Path selected_path(const HostReport& report) {
    const auto& stats = report.viewers.at(0).stats;
    const auto pairs = stats.all<webrtc::CandidatePairStats>();
    const auto remotes = stats.all<webrtc::RemoteCandidateStats>();
    const auto pair = std::ranges::find_if(pairs, [](const auto& p) { return p.selected; });
    if (pair == pairs.end()) throw std::runtime_error("no selected pair");
    const auto remote = std::ranges::find_if(remotes, [&](const auto& c) { return c.id == pair->remote_candidate_id; });
    if (remote == remotes.end()) throw std::runtime_error("no remote candidate of the selected pair");
    const auto viewer = boost::asio::ip::make_address(remote->address);
    // The raw socket forges IPv4 sources.
    if (!viewer.is_v4()) throw std::runtime_error("the viewer's address is not IPv4: " + remote->address);
    return {udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), report.udp_port),
            udp::endpoint(viewer, remote->port)};
  }
  static webrtc::TransportStats transport(TestHost& host) {
    const auto all = host.report().viewers.at(0).stats.all<webrtc::TransportStats>();
    return all.empty() ? webrtc::TransportStats{} : all.front();
  }
  // The connection went up once and stayed up: on both sides, and without
  // the viewer making a new one.
  void expect_never_failed(TestHost& host) {
    const auto report = host.report();
    ASSERT_EQ(report.viewers.size(), 1u);
    const auto& states = report.viewers[0].states;
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), webrtc::PeerConnectionState::Connected);
    for (auto s : states) {
      EXPECT_NE(s, webrtc::PeerConnectionState::Failed);
      EXPECT_NE(s, webrtc::PeerConnectionState::Disconnected);
    }
    EXPECT_EQ(report.error, "");
    const auto up = wait("s.connection === 'connected' && s.peer_connections === 1 && s.offers === 1", 5s);
    EXPECT_TRUE(reply_ok(up)) << up;
    EXPECT_FALSE(log.contains("connection failed"));
  }

  static DevServer* server_;
  static BrowserHarness* browser_;
  std::string page_;
  LogCapture log{"velto_webrtc::dtls=info,velto_webrtc::peer=info,velto_test=info",
                 std::getenv("VELTO_TEST_ECHO") != nullptr};
};

DevServer* Flooded::server_ = nullptr;
BrowserHarness* Flooded::browser_ = nullptr;

// Short records at 5,000 a second, then every kind of forged record at 500
// a second, all from the viewer's own address: the transport drops and
// counts them, and the picture goes on.
TEST_F(Flooded, ForgedDtlsRecordsFromTheViewersAddressAreDroppedAndThePictureGoesOn) {
  const auto o = options();
  TestHost host(o);
  open_viewer(o);
  const auto path = selected_path(host.report());

  struct Phase {
    const char* name;
    double per_second;
    PacedFlood::Make make;
    std::uint64_t datagrams;  // at least, over at least 150 decoded frames
  };
  const Phase phases[] = {
      {"short records", 5000, short_record, 15000},
      {"mixed records", 500, mixed_records, 1500},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    const auto dropped_before = transport(host).dtls_dropped_records;
    const auto decoded_before = number("s.video.frames_decoded");
    PacedFlood flood(path.viewer, path.host, phase.per_second, phase.make);
    const auto decoding = wait(fmt::format("s.video.frames_decoded >= {}", decoded_before + 150));
    EXPECT_TRUE(reply_ok(decoding)) << decoding;
    EXPECT_TRUE(flood.wait_sent(phase.datagrams)) << flood.error();
    flood.stop();
    const auto dropped = transport(host).dtls_dropped_records - dropped_before;
    // Every record that reached the transport was counted; the kernel may
    // have lost some on the way when the host was busy.
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(dropped, flood.items()) << "counted more drops than records forged";
    expect_never_failed(host);
    if (HasFailure()) return;  // the next phase would only wait for a dead connection
  }
  // Decoding after the flood, too.
  const auto n = number("s.video.frames_decoded");
  const auto more = wait(fmt::format("s.video.frames_decoded >= {}", n + 30));
  EXPECT_TRUE(reply_ok(more)) << more;
}

// Forged checks at 10,000 a second, all naming one victim as their source:
// the victim gets the first few error answers and then one each time the
// limit lets one more go, while the viewer's own checks and the host's
// consent checks on the selected pair go on being answered.
TEST_F(Flooded, ErrorAnswersToForgedChecksAreLimitedAndTheViewersChecksGoOn) {
  const auto o = options();
  TestHost host(o);
  open_viewer(o);
  const auto report = host.report();
  const auto path = selected_path(report);
  std::smatch ufrag;
  const auto& offer = report.viewers[0].offer;
  ASSERT_TRUE(std::regex_search(offer, ufrag, std::regex("a=ice-ufrag:(\\S+)")));
  const auto host_ufrag = ufrag[1].str();

  const auto responses = number("s.pair && s.pair.responses_received");  // the viewer's checks, answered
  const auto requests = number("s.pair && s.pair.requests_received");    // the host's consent checks
  const auto answered = number("s.pair && s.pair.responses_sent");
  const auto decoded = number("s.video.frames_decoded");
  Victim victim;
  const auto start = Clock::now();
  PacedFlood flood(victim.endpoint(), path.host, 10000, [&](std::uint64_t, std::vector<std::byte>& out) {
    out = forged_check(host_ufrag);
    return std::size_t{1};
  });
  // Several rounds of checks each way, all during the flood.
  const auto checks = wait(fmt::format(
      "s.pair && s.pair.responses_received >= {} && s.pair.requests_received >= {} && s.pair.responses_sent >= {} && "
      "s.video.frames_decoded >= {}",
      responses + 3, requests + 3, answered + 3, decoded + 90));
  EXPECT_TRUE(reply_ok(checks)) << checks;
  EXPECT_TRUE(flood.wait_sent(20000)) << flood.error();
  flood.stop();
  const auto forged = flood.datagrams();
  const auto withheld = transport(host).ice_withheld_replies;
  // Read before the clock: every answer counted went out before `elapsed` ended.
  const auto unauthorized = victim.unauthorized();
  const auto elapsed = Clock::now() - start;

  // The bucket starts full and refills on the host's steady clock: no more
  // answers than that, however fast the requests came.
  const webrtc::ReplyLimits limits;
  const auto most = static_cast<std::uint64_t>(limits.per_source_burst) +
                    static_cast<std::uint64_t>(elapsed / limits.per_source_refill) + 1;
  EXPECT_GE(unauthorized, static_cast<std::uint64_t>(limits.per_source_burst));
  EXPECT_LE(unauthorized, most) << "over " << std::chrono::duration<double>(elapsed).count() << " s";
  EXPECT_EQ(victim.others(), 0u);
  EXPECT_GT(withheld, 0u);
  EXPECT_LE(withheld + unauthorized, forged);
  expect_never_failed(host);
}

}  // namespace
}  // namespace velto::test
