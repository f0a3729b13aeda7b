#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/log_capture.hpp"
#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/manual_scheduler.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/reply_limiter.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::webrtc::ice {
namespace {

using boost::asio::ip::make_address;
using State = IceConnectionState;
using namespace std::chrono_literals;

struct Inbox final : net::DatagramReceiver {
  void on_dtls(std::span<const std::byte> d) override { dtls.emplace_back(d.begin(), d.end()); }
  void on_rtp_rtcp(std::span<const std::byte> d) override { rtp.emplace_back(d.begin(), d.end()); }
  std::vector<std::vector<std::byte>> dtls;
  std::vector<std::vector<std::byte>> rtp;
};

// One agent and what it reported.
struct Peer {
  std::shared_ptr<IceAgent> agent;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::vector<State> states;
  std::vector<IceCandidateInit> candidates;
  bool gathered = false;
  bool connected() const { return agent->state() == State::Connected; }
};

IceAgentConfig loopback_config(IceRole role, std::shared_ptr<net::Scheduler> scheduler = nullptr) {
  IceAgentConfig config;
  config.role = role;
  config.interfaces = std::make_shared<net::StaticInterfaces>(
      std::vector<net::NetworkInterface>{{"lo", make_address("127.0.0.1")}, {"docker0", make_address("172.17.0.1")}});
  // Loopback is what these tests have; the docker bridge is filtered out.
  config.interface_filter = [](std::string_view name) { return name.find("docker") == std::string_view::npos; };
  config.ip_filter = [](const net::IpAddress&) { return true; };
  config.scheduler = std::move(scheduler);
  config.sdp_mid = "0";
  config.sdp_mline_index = 0;
  return config;
}

void make_peer(Peer& p, const std::shared_ptr<UdpMux>& mux, IceAgentConfig config) {
  auto agent = IceAgent::create(mux, std::move(config));
  ASSERT_TRUE(agent) << agent.error().message();
  p.agent = *agent;
  p.agent->set_receiver(p.inbox);
  p.agent->on_state_change([&p](State s) { p.states.push_back(s); });
}

// Hands each side's candidates to the other as signaling would, and the
// credentials from the descriptions. `to_b` false keeps a's candidates from b.
void wire(Peer& a, Peer& b, bool to_a = true, bool to_b = true) {
  ASSERT_TRUE(a.agent->set_remote_credentials(b.agent->local_credentials()));
  ASSERT_TRUE(b.agent->set_remote_credentials(a.agent->local_credentials()));
  auto forward = [](Peer& from, Peer& to, bool deliver) {
    from.agent->on_local_candidate([&from, &to, deliver](std::optional<IceCandidateInit> c) {
      if (!c) {
        from.gathered = true;
        return;
      }
      from.candidates.push_back(*c);
      if (deliver && to.agent->state() != State::Closed) {
        EXPECT_TRUE(to.agent->add_remote_candidate(*c));
      }
    });
  };
  forward(a, b, to_b);
  forward(b, a, to_a);
  a.agent->gather();
  b.agent->gather();
}

std::vector<std::byte> payload(int first, int tag) {
  return {std::byte(first), std::byte(tag), std::byte{0xAB}, std::byte{0xCD}};
}

class IceAgentTest : public ::testing::Test {
 protected:
  std::shared_ptr<UdpMux> new_mux() {
    auto mux = UdpMux::create(io.get_executor(), test::AsioUdpConn::bind_loopback(io));
    muxes.push_back(mux);
    return mux;
  }
  void TearDown() override {
    for (auto& m : muxes) m->close();
    io.restart();
    io.run_for(50ms);
  }
  boost::asio::io_context io;
  std::vector<std::shared_ptr<UdpMux>> muxes;
};

// The viewer has our offer before we have its answer: its checks are
// answered, and what it sends next (a browser's DTLS ClientHello) reaches
// the connection before any check of ours could run.
TEST_F(IceAgentTest, DatagramsAfterAnAnsweredCheckArriveBeforeTheRemoteCredentials) {
  Peer host, viewer;
  make_peer(host, new_mux(), loopback_config(IceRole::Controlling));
  make_peer(viewer, new_mux(), loopback_config(IceRole::Controlled));
  ASSERT_TRUE(viewer.agent->set_remote_credentials(host.agent->local_credentials()));
  host.agent->on_local_candidate([&](std::optional<IceCandidateInit> c) {
    if (c) {
      EXPECT_TRUE(viewer.agent->add_remote_candidate(*c));
    }
  });
  host.agent->gather();
  viewer.agent->gather();
  ASSERT_TRUE(test::run_until(io, [&] { return viewer.agent->writable(); }));
  EXPECT_TRUE(viewer.agent->send(payload(22, 9)));
  ASSERT_TRUE(test::run_until(io, [&] { return host.inbox->dtls.size() == 1; }));
  EXPECT_EQ(host.inbox->dtls[0], payload(22, 9));
  EXPECT_EQ(host.agent->state(), State::New);
}

TEST_F(IceAgentTest, TwoAgentsConnectAndCarryDatagrams) {
  Peer host, viewer;
  auto host_mux = new_mux();
  auto viewer_mux = new_mux();
  make_peer(host, host_mux, loopback_config(IceRole::Controlling));
  make_peer(viewer, viewer_mux, loopback_config(IceRole::Controlled));
  wire(host, viewer);
  ASSERT_TRUE(test::run_until(io, [&] { return host.connected() && viewer.connected(); }));
  ASSERT_TRUE(test::run_until(io, [&] { return host.gathered && viewer.gathered; }));

  EXPECT_EQ(host.states, (std::vector<State>{State::Checking, State::Connected}));
  EXPECT_EQ(viewer.states, (std::vector<State>{State::Checking, State::Connected}));
  EXPECT_EQ(host.agent->selected_remote(), net::Endpoint(make_address("127.0.0.1"), viewer_mux->port()));

  // One host candidate each, in the form signaling carries.
  ASSERT_EQ(host.candidates.size(), 1u);
  const auto& c = host.candidates[0];
  EXPECT_EQ(c.sdp_mid, "0");
  EXPECT_EQ(c.sdp_mline_index, 0);
  EXPECT_EQ(c.username_fragment, host.agent->local_credentials().ufrag);
  EXPECT_TRUE(c.candidate.starts_with("candidate:"));
  EXPECT_NE(c.candidate.find(fmt::format(" 1 udp 2130706431 127.0.0.1 {} typ host", host_mux->port())),
            std::string::npos)
      << c.candidate;

  ASSERT_TRUE(host.agent->writable());
  EXPECT_TRUE(host.agent->send(payload(22, 1)));
  EXPECT_TRUE(viewer.agent->send(payload(0x80, 2)));
  EXPECT_TRUE(viewer.agent->send(payload(23, 3)));
  ASSERT_TRUE(test::run_until(io, [&] { return viewer.inbox->dtls.size() == 1 && host.inbox->rtp.size() == 1; }));
  ASSERT_TRUE(test::run_until(io, [&] { return host.inbox->dtls.size() == 1; }));
  EXPECT_EQ(viewer.inbox->dtls[0], payload(22, 1));
  EXPECT_EQ(host.inbox->rtp[0], payload(0x80, 2));
  EXPECT_EQ(host.inbox->dtls[0], payload(23, 3));

  const auto stats = host.agent->stats();
  ASSERT_EQ(stats.pairs.size(), 1u);
  EXPECT_TRUE(stats.pairs[0].selected);
  EXPECT_TRUE(stats.pairs[0].nominated);
  EXPECT_EQ(stats.pairs[0].state, PairState::Succeeded);
  EXPECT_EQ(stats.pairs[0].packets_sent, 1u);
  EXPECT_EQ(stats.pairs[0].packets_received, 2u);
  EXPECT_EQ(stats.pairs[0].bytes_received, 8u);
  EXPECT_EQ(stats.remote[0].type, CandidateType::Host);

  host.agent->close();
  EXPECT_FALSE(host.agent->send(payload(22, 4)));
  ASSERT_TRUE(test::run_until(io, [&] { return host.states.back() == State::Closed; }));
  EXPECT_FALSE(host_mux->is_registered(host.agent->local_credentials().ufrag));
}

TEST_F(IceAgentTest, SeveralConnectionsShareTheHostSocket) {
  // Every viewer has a socket of its own, as a browser gives each peer
  // connection; the host serves all of them on one.
  constexpr int kViewers = 3;
  auto host_mux = new_mux();
  std::array<Peer, kViewers> hosts, viewers;
  for (int i = 0; i < kViewers; ++i) {
    make_peer(hosts[i], host_mux, loopback_config(IceRole::Controlling));
    make_peer(viewers[i], new_mux(), loopback_config(IceRole::Controlled));
    wire(hosts[i], viewers[i]);
  }
  ASSERT_TRUE(test::run_until(io, [&] {
    return std::all_of(hosts.begin(), hosts.end(), [](const Peer& p) { return p.connected(); }) &&
           std::all_of(viewers.begin(), viewers.end(), [](const Peer& p) { return p.connected(); });
  }));
  for (int i = 0; i < kViewers; ++i) {
    EXPECT_TRUE(hosts[i].agent->send(payload(22, i)));
    EXPECT_TRUE(viewers[i].agent->send(payload(0x81, i)));
  }
  ASSERT_TRUE(test::run_until(io, [&] {
    for (int i = 0; i < kViewers; ++i) {
      if (viewers[i].inbox->dtls.empty() || hosts[i].inbox->rtp.empty()) return false;
    }
    return true;
  }));
  // Every datagram reached its own connection and no other: the host's
  // socket tells them apart by the addresses they learnt.
  for (int i = 0; i < kViewers; ++i) {
    EXPECT_EQ(viewers[i].inbox->dtls, std::vector<std::vector<std::byte>>{payload(22, i)});
    EXPECT_EQ(hosts[i].inbox->rtp, std::vector<std::vector<std::byte>>{payload(0x81, i)});
  }
}

TEST_F(IceAgentTest, LearnsPeerReflexiveCandidatesFromChecks) {
  Peer host, viewer;
  make_peer(host, new_mux(), loopback_config(IceRole::Controlling));
  make_peer(viewer, new_mux(), loopback_config(IceRole::Controlled));
  // The host never hears of the viewer's candidates, as with candidates that
  // come late or not at all.
  wire(host, viewer, /*to_a=*/false, /*to_b=*/true);
  ASSERT_TRUE(test::run_until(io, [&] { return host.connected() && viewer.connected(); }));
  const auto stats = host.agent->stats();
  ASSERT_EQ(stats.remote.size(), 1u);
  EXPECT_EQ(stats.remote[0].type, CandidateType::PeerReflexive);
  // Signalled later, the candidate takes the place of what the check taught.
  ASSERT_FALSE(viewer.candidates.empty());
  ASSERT_TRUE(host.agent->add_remote_candidate(viewer.candidates[0]));
  EXPECT_EQ(host.agent->stats().remote[0].type, CandidateType::Host);
  EXPECT_EQ(host.agent->stats().remote.size(), 1u);
}

TEST_F(IceAgentTest, AcceptsChecksSentToCandidatesItNeverGathered) {
  // The host's interface table has nothing usable (like a host that offers
  // only candidates added to the offer by someone else); the viewer learns
  // of the socket through another name for it.
  Peer host, viewer;
  auto host_mux = new_mux();
  auto config = loopback_config(IceRole::Controlling);
  config.interfaces = std::make_shared<net::StaticInterfaces>(std::vector<net::NetworkInterface>{});
  make_peer(host, host_mux, std::move(config));
  make_peer(viewer, new_mux(), loopback_config(IceRole::Controlled));
  wire(host, viewer);
  IceCandidateInit injected{fmt::format("candidate:muxsrflx 1 udp 1694498815 127.0.0.1 {} typ srflx raddr "
                                        "0.0.0.0 rport {}",
                                        host_mux->port(), host_mux->port()),
                            "0", 0, std::nullopt};
  ASSERT_TRUE(viewer.agent->add_remote_candidate(injected));
  ASSERT_TRUE(test::run_until(io, [&] { return host.connected() && viewer.connected(); }));
  EXPECT_TRUE(host.candidates.empty());
  EXPECT_TRUE(host.gathered);
}

TEST_F(IceAgentTest, RemoteCandidatesItCannotUse) {
  test::LogCapture logs("velto_webrtc::ice=debug");
  Peer host;
  make_peer(host, new_mux(), loopback_config(IceRole::Controlling));
  ASSERT_TRUE(host.agent->set_remote_credentials({"abcd", "0123456789012345678901"}));
  struct Row {
    const char* name;
    IceCandidateInit candidate;
  };
  const Row skipped[] = {
      {"tcp", {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "0", 0, std::nullopt}},
      {"mdns",
       {"candidate:2 1 udp 2122260223 0b2c7c1e-0cbe-4e8e-9bd2-7ed3b3a1b0a4.local 50000 typ host", "0", 0,
        std::nullopt}},
      {"rtcp component", {"candidate:3 2 udp 2122260222 127.0.0.1 50001 typ host", "0", 0, std::nullopt}},
      {"old ufrag", {"candidate:4 1 udp 2122260223 127.0.0.1 50002 typ host", "0", 0, "zzzz"}},
      {"port zero", {"candidate:5 1 udp 2122260223 127.0.0.1 0 typ host", "0", 0, std::nullopt}},
      {"end of candidates", {"", "0", 0, std::nullopt}},
  };
  for (const auto& row : skipped) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(host.agent->add_remote_candidate(row.candidate));
  }
  EXPECT_TRUE(host.agent->stats().remote.empty());
  EXPECT_TRUE(logs.contains("skips tcp candidate"));
  EXPECT_TRUE(logs.contains("skips candidate with name"));

  auto bad = host.agent->add_remote_candidate({"candidate:1 1 udp x 127.0.0.1 1 typ host", "0", 0, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid ice candidate: candidate: bad priority");

  // However many a viewer names, the agent keeps a bounded number, and says
  // so once.
  for (std::size_t i = 0; i < kMaxRemoteCandidates + 50; ++i) {
    const std::string line = fmt::format("candidate:{} 1 udp 2122260223 127.0.0.1 {} typ host", i, 20000 + i);
    EXPECT_TRUE(host.agent->add_remote_candidate({line, "0", 0, std::nullopt}));
  }
  EXPECT_EQ(host.agent->stats().remote.size(), kMaxRemoteCandidates);
  EXPECT_EQ(logs.count(fmt::format("remote candidates past {} dropped", kMaxRemoteCandidates)), 1u);

  EXPECT_FALSE(host.agent->set_remote_credentials({"abcd", "short"}));
  EXPECT_FALSE(host.agent->set_remote_credentials({"efgh", "0123456789012345678901"}));
  host.agent->close();
  auto closed = host.agent->add_remote_candidate({"candidate:1 1 udp 1 127.0.0.1 1 typ host", "0", 0, std::nullopt});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "ice agent closed");
}

TEST_F(IceAgentTest, CredentialsAndRegistration) {
  auto mux = new_mux();
  auto config = loopback_config(IceRole::Controlling);
  config.local_credentials = IceCredentials{"fixedufrag", "fixed+password/of/22chars"};
  auto first = IceAgent::create(mux, config);
  ASSERT_TRUE(first);
  auto second = IceAgent::create(mux, config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "ice agent: ice ufrag fixedufrag already registered");
  config.local_credentials = IceCredentials{"a:b", "0123456789012345678901"};
  EXPECT_FALSE(IceAgent::create(mux, config));

  const auto random = random_ice_credentials();
  EXPECT_TRUE(valid_ice_credentials(random));
  EXPECT_EQ(random.ufrag.size(), 8u);
  EXPECT_EQ(random.pwd.size(), 24u);
  EXPECT_NE(random, random_ice_credentials());
}

TEST_F(IceAgentTest, RoleConflictLeavesOneSideControlling) {
  // Both sides start controlling; the larger tie-breaker keeps the role
  // (RFC 8445 7.3.1.1) and the other side takes the controlled one.
  Peer a, b;
  make_peer(a, new_mux(), loopback_config(IceRole::Controlling));
  make_peer(b, new_mux(), loopback_config(IceRole::Controlling));
  wire(a, b);
  ASSERT_TRUE(test::run_until(io, [&] { return a.connected() && b.connected(); }));
  EXPECT_NE(a.agent->role(), b.agent->role());
}

TEST_F(IceAgentTest, ChecksThatFailAuthenticationAreRefused) {
  test::LogCapture logs("velto_webrtc::ice=debug");
  Peer host;
  auto mux = new_mux();
  make_peer(host, mux, loopback_config(IceRole::Controlling));
  const auto& local = host.agent->local_credentials();
  ASSERT_TRUE(host.agent->set_remote_credentials({"abcd", "0123456789012345678901"}));
  boost::asio::ip::udp::socket peer(io, {make_address("127.0.0.1"), 0});
  const net::Endpoint target(make_address("127.0.0.1"), mux->port());

  auto check = [&](std::optional<std::string_view> password) {
    stun::Message m(stun::kBindingRequest, stun::random_transaction_id());
    m.add_username(local.ufrag + ":abcd");
    m.add_priority(1853817087);
    m.add_ice_controlled(7);
    const auto bytes = password ? m.serialize(stun::short_term_key(*password), true) : m.serialize(std::nullopt, true);
    peer.send_to(boost::asio::buffer(bytes.data(), bytes.size()), target);
    std::array<std::byte, 1500> in{};
    std::size_t n = 0;
    peer.async_receive(boost::asio::buffer(in), [&](boost::system::error_code, std::size_t size) { n = size; });
    EXPECT_TRUE(test::run_until(io, [&] { return n > 0; }));
    auto answer = stun::Message::parse(std::span(in).first(n));
    EXPECT_TRUE(answer);
    return *answer;
  };
  const auto wrong = check("not-the-password-at-all");
  EXPECT_EQ(wrong.type(), stun::kBindingError);
  EXPECT_EQ(wrong.error_code()->code, 401);
  EXPECT_EQ(wrong.check_integrity(stun::short_term_key(local.pwd)), stun::Integrity::Missing);
  const auto unsigned_check = check(std::nullopt);
  EXPECT_EQ(unsigned_check.error_code()->code, 400);
  EXPECT_TRUE(host.agent->stats().remote.empty());
  EXPECT_TRUE(logs.contains("failed integrity (total=1)"));

  // The right password gets an answer naming the sender's address, and the
  // sender becomes a peer-reflexive candidate.
  const auto good = check(local.pwd);
  EXPECT_EQ(good.type(), stun::kBindingSuccess);
  EXPECT_EQ(good.check_integrity(stun::short_term_key(local.pwd)), stun::Integrity::Ok);
  EXPECT_EQ(good.xor_mapped_address(), peer.local_endpoint());
  ASSERT_EQ(host.agent->stats().remote.size(), 1u);
  EXPECT_EQ(host.agent->stats().remote[0].type, CandidateType::PeerReflexive);
  EXPECT_EQ(host.agent->stats().remote[0].priority, 1853817087u);
}

// Forged checks: our ufrag and a valid FINGERPRINT, but a MESSAGE-INTEGRITY
// made with another password, all from one address (a viewer's, spoofed).
// Only a few are answered; the viewer's genuine checks from that same
// address still are, every one.
TEST_F(IceAgentTest, ErrorAnswersToForgedChecksAreLimitedPerSource) {
  auto clock = std::make_shared<test::ManualScheduler>();
  Peer host;
  auto mux = new_mux();
  make_peer(host, mux, loopback_config(IceRole::Controlling, clock));
  const auto& local = host.agent->local_credentials();
  ASSERT_TRUE(host.agent->set_remote_credentials({"abcd", "0123456789012345678901"}));
  boost::asio::ip::udp::socket viewer(io, {make_address("127.0.0.1"), 0});
  const net::Endpoint target(make_address("127.0.0.1"), mux->port());

  auto send_check = [&](std::string_view password) {
    stun::Message m(stun::kBindingRequest, stun::random_transaction_id());
    m.add_username(local.ufrag + ":abcd");
    m.add_priority(1853817087);
    m.add_ice_controlled(7);
    const auto bytes = m.serialize(stun::short_term_key(password), true);
    viewer.send_to(boost::asio::buffer(bytes.data(), bytes.size()), target);
    return m.transaction_id();
  };
  // Reads answers until the one to `last`; returns the error answers seen on the way.
  auto answers_until = [&](const stun::TransactionId& last) {
    int errors = 0;
    bool done = false;
    std::array<std::byte, 1500> in{};
    std::function<void()> receive = [&] {
      viewer.async_receive(boost::asio::buffer(in), [&](boost::system::error_code error, std::size_t n) {
        if (error) return;
        auto answer = stun::Message::parse(std::span(in).first(n));
        if (answer && answer->transaction_id() == last) {
          EXPECT_EQ(answer->type(), stun::kBindingSuccess);
          done = true;
          return;
        }
        if (answer && answer->type() == stun::kBindingError) ++errors;
        receive();
      });
    };
    receive();
    EXPECT_TRUE(test::run_until(io, [&] { return done; }));
    return errors;
  };

  const ReplyLimits limits;
  for (int i = 0; i < 200; ++i) send_check("not-the-password-at-all");
  EXPECT_EQ(answers_until(send_check(local.pwd)), limits.per_source_burst);
  EXPECT_EQ(host.agent->stats().withheld_replies, 200u - limits.per_source_burst);

  // Time refills the source's allowance, one answer per interval.
  clock->advance(2 * limits.per_source_refill);
  for (int i = 0; i < 50; ++i) send_check("not-the-password-at-all");
  EXPECT_EQ(answers_until(send_check(local.pwd)), 2);
  EXPECT_EQ(host.agent->stats().withheld_replies, 200u - limits.per_source_burst + 48u);
}

TEST(ReplyLimiter, BucketsPerSourceAndForAllSources) {
  ReplyLimits limits;
  limits.per_source_burst = 2;
  limits.per_source_refill = std::chrono::milliseconds(100);
  limits.total_burst = 5;
  limits.total_refill = std::chrono::milliseconds(10);
  limits.max_sources = 3;
  ReplyLimiter limiter(limits);
  const net::TimePoint t0{};
  auto at = [&](int port) { return net::Endpoint(make_address("198.51.100.7"), static_cast<std::uint16_t>(port)); };
  auto allowed = [&](int port, net::TimePoint now, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += limiter.allow(at(port), now) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(allowed(1, t0, 10), 2);                                   // one source: its own burst
  EXPECT_EQ(allowed(2, t0, 10), 2);                                   // another has its own
  EXPECT_EQ(allowed(3, t0, 10), 1);                                   // all together: the total burst
  EXPECT_EQ(allowed(1, t0 + std::chrono::milliseconds(100), 10), 1);  // one more per interval
  // Many spoofed sources: the table stays bounded and the total caps them.
  int spread = 0;
  for (int port = 100; port < 1100; ++port) spread += allowed(port, t0 + std::chrono::milliseconds(200), 1);
  EXPECT_EQ(spread, 5);
}

// The agents' time runs on manual clocks, and each side has its own
// io_context so that one can be paused: silence without waiting for it.
class IceTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_mux = UdpMux::create(host_io.get_executor(), test::AsioUdpConn::bind_loopback(host_io));
    viewer_mux = UdpMux::create(viewer_io.get_executor(), test::AsioUdpConn::bind_loopback(viewer_io));
    make_peer(host, host_mux, loopback_config(IceRole::Controlling, host_clock));
    make_peer(viewer, viewer_mux, loopback_config(IceRole::Controlled, viewer_clock));
    host.agent->on_state_change([this](State s) {
      host.states.push_back(s);
      state_times.push_back(host_clock->now());
    });
    wire(host, viewer);
    wired_at = host_clock->now();
  }
  void TearDown() override {
    host_mux->close();
    viewer_mux->close();
    drain(host_io);
    drain(viewer_io);
  }
  static void drain(boost::asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Moves time on in steps of 10 ms, letting both sides (or only the host)
  // handle what arrived, until `done` or `limit` of manual time.
  bool step_until(const std::function<bool()>& done, std::chrono::milliseconds limit, bool viewer_runs = true) {
    for (auto t = 0ms; t <= limit; t += 10ms) {
      drain(host_io);
      if (viewer_runs) drain(viewer_io);
      if (done()) return true;
      host_clock->advance(10ms);
      if (viewer_runs) viewer_clock->advance(10ms);
    }
    return false;
  }

  boost::asio::io_context host_io;
  boost::asio::io_context viewer_io;
  std::shared_ptr<test::ManualScheduler> host_clock = std::make_shared<test::ManualScheduler>();
  std::shared_ptr<test::ManualScheduler> viewer_clock = std::make_shared<test::ManualScheduler>();
  std::shared_ptr<UdpMux> host_mux;
  std::shared_ptr<UdpMux> viewer_mux;
  Peer host, viewer;
  std::vector<net::TimePoint> state_times;
  net::TimePoint wired_at;
};

TEST_F(IceTimingTest, SilenceDisconnectsRecoversAndFinallyFails) {
  ASSERT_TRUE(step_until([&] { return host.connected() && viewer.connected(); }, 10s));
  // A quiet but living viewer answers consent requests: a minute passes
  // without a change.
  ASSERT_FALSE(step_until([&] { return !host.connected(); }, 60s));

  const auto paused_at = host_clock->now();
  ASSERT_TRUE(step_until([&] { return host.states.back() == State::Disconnected; }, 10s, false));
  const auto disconnected_at = state_times.back();
  // Five seconds after the last datagram, which came at most one consent
  // interval (2.4 s) before the pause.
  EXPECT_GE(disconnected_at - paused_at, 2500ms);
  EXPECT_LE(disconnected_at - paused_at, 5100ms);
  EXPECT_TRUE(host.agent->send(payload(0x80, 1)));  // still sending while disconnected

  // The viewer wakes up: its next consent request brings the host back.
  ASSERT_TRUE(step_until([&] { return host.states.back() == State::Connected; }, 10s));

  ASSERT_TRUE(step_until([&] { return host.states.back() == State::Disconnected; }, 10s, false));
  const auto second_disconnect = state_times.back();
  ASSERT_TRUE(step_until([&] { return host.states.back() == State::Failed; }, 40s, false));
  const auto failed_after = state_times.back() - second_disconnect;
  EXPECT_GE(failed_after, 24990ms);
  EXPECT_LE(failed_after, 25010ms);
  EXPECT_EQ(host.states, (std::vector<State>{State::Checking, State::Connected, State::Disconnected, State::Connected,
                                             State::Disconnected, State::Failed}));
  EXPECT_FALSE(host.agent->send(payload(0x80, 2)));
  EXPECT_FALSE(host.agent->writable());
}

TEST_F(IceTimingTest, NoAnswerAtAllFailsAfterBothPeriods) {
  viewer.agent->close();
  ASSERT_TRUE(step_until([&] { return host.agent->state() == State::Failed; }, 40s, false));
  EXPECT_EQ(host.states.back(), State::Failed);
  EXPECT_EQ(state_times.back() - wired_at, 30s);
}

}  // namespace
}  // namespace velto::webrtc::ice
