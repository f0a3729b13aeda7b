// STUN probe rounds on loopback: coturn for real answers, and a scripted
// server of the test's own for what coturn on loopback cannot show (public
// mapped addresses, IPv6 ones, forged answers).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rtc/nat_state.hpp"
#include "rtc/net/srflx_probe.hpp"
#include "rtc/net/udp_bind.hpp"
#include "rtc/session_open.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_awaitable.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::rtc::net {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using webrtc::net::Endpoint;
using Clock = std::chrono::steady_clock;

// Parses dotted IPv4 text; asio's make_address_v4 throws on text that is not a valid IPv4 address,
// so a typo fails the test at once.
Ipv4 ip(const char* text) { return asio::ip::make_address_v4(text); }

// A public address that a forged answer carries: taking it would show.
const Endpoint kDecoy(make_address("192.0.3.66"), 666);

// How one ScriptedStun answers each binding request. Decoys go out before the genuine answer, in
// the order wrong id, then forged, so the probe must skip them and still take the last one.
struct Script {
  // k counts every binding request received, answered or not. With mapped {kA, kB}, requests 0, 1,
  // 2 get kA, kB, kA.
  std::vector<Endpoint> mapped;  // request k is answered with mapped[k % size]; empty: silent
  bool genuine = true;           // false: only the decoys below are sent
  bool wrong_id_first = false;   // first an answer with another transaction id
  bool forged_first = false;     // first an answer with the right id from another address
};

// A STUN server of the test's own on a loopback address, on the test's executor.
class ScriptedStun {
 public:
  // The State is shared with the serve coroutine so its sockets outlive this object until the
  // pending receive fails. Serving starts once the executor runs the spawned coroutine.
  ScriptedStun(asio::any_io_executor executor, const char* address, Script script)
      : state_(std::make_shared<State>(executor, address, std::move(script))) {
    asio::co_spawn(executor, serve(state_), asio::detached);
  }
  // Closing both sockets makes the pending receive complete with an error, so serve returns and
  // drops its share of the State. Without this the coroutine would wait forever.
  ~ScriptedStun() {
    state_->socket.close();
    state_->stranger.close();
  }
  ScriptedStun(const ScriptedStun&) = delete;
  ScriptedStun& operator=(const ScriptedStun&) = delete;

  // Both sockets bind port 0, so the real port is known only from local_endpoint; the URL
  // therefore reflects the port the OS picked.
  std::string url() const { return fmt::format("stun:{}", webrtc::net::to_string(state_->socket.local_endpoint())); }
  Endpoint endpoint() const { return state_->socket.local_endpoint(); }
  Endpoint stranger() const { return state_->stranger.local_endpoint(); }
  // Counts parsed binding requests, including those a silent script never answers.
  int requests() const { return state_->requests; }

 private:
  struct State {
    State(asio::any_io_executor executor, const char* address, Script s)
        : socket(executor, udp::endpoint(make_address(address), 0)),
          stranger(executor, udp::endpoint(make_address("127.0.0.9"), 0)),
          script(std::move(s)) {}
    udp::socket socket;
    udp::socket stranger;
    Script script;
    int requests = 0;
  };

  // Builds a Binding success that carries mapped as XOR-MAPPED-ADDRESS under the given transaction
  // id. It is sent synchronously from the chosen socket, which decides the source address the
  // probe sees.
  static void answer(udp::socket& from, const webrtc::stun::TransactionId& id, const Endpoint& mapped,
                     const Endpoint& to) {
    webrtc::stun::Message m(webrtc::stun::kBindingSuccess, id);
    m.add_xor_mapped_address(mapped);
    const auto bytes = m.serialize(std::nullopt, true);
    from.send_to(asio::buffer(bytes.data(), bytes.size()), to);
  }

  // Runs until a receive fails. Each valid binding request is counted before the empty-script
  // check, which lets the tests count the requests a silent server received.
  static asio::awaitable<void> serve(std::shared_ptr<State> s) {
    std::array<std::byte, 1500> in{};
    for (;;) {
      udp::endpoint from;
      // as_tuple returns the error instead of throwing, so the close in the destructor ends the
      // loop quietly.
      auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto request = webrtc::stun::Message::parse(std::span<const std::byte>(in.data(), n));
      // Unparsable datagrams and other STUN types are skipped without being counted.
      if (!request || request->type() != webrtc::stun::kBindingRequest) continue;
      const auto k = static_cast<std::size_t>(s->requests++);
      if (s->script.mapped.empty()) continue;
      const auto& id = request->transaction_id();
      if (s->script.wrong_id_first) {
        auto other = id;
        // Flipping every bit of the first id byte guarantees an id that differs from the
        // request's, so the probe must not match this answer.
        other[0] ^= std::byte{0xFF};
        answer(s->socket, other, kDecoy, from);
      }
      // The right transaction id, sent from the stranger socket, so only the source address gives
      // it away.
      if (s->script.forged_first) answer(s->stranger, id, kDecoy, from);
      // The genuine answer goes last, after any decoys for the same request.
      if (s->script.genuine) answer(s->socket, id, s->script.mapped[k % s->script.mapped.size()], from);
    }
  }

  std::shared_ptr<State> state_;
};

// Whether the stack's mux reads the socket (the probe then goes through the
// probe table) or the round reads it itself.
enum class Mode { Socket, Table };

// Gives each parameterised instance a readable suffix instead of an index.
std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Table ? "ThroughTheProbeTable" : "OnTheSocket";
}

// The shared socket as a live session has it.
struct Session {
  // Binds like a live session and throws if that fails. In Table mode the session mux owns the
  // socket and its probe table replaces the default one. In Socket mode a MuxSocket is built over
  // the default table and mux stays null.
  explicit Session(asio::any_io_executor executor, Mode mode) {
    auto bound = bind_ice_udp(executor, 0);
    if (!bound) throw std::runtime_error(bound.error().message());
    socket = std::make_shared<udp::socket>(std::move(*bound));
    port = socket->local_endpoint().port();
    if (mode == Mode::Table) {
      auto opened = open_session_mux(socket, {});
      mux_socket = opened.mux_socket;
      probes = opened.probes();
      mux = opened.udp_mux;
    } else {
      mux_socket = std::make_shared<MuxSocket>(socket, probes);
    }
  }
  // Only Table mode has a mux to close.
  ~Session() {
    if (mux) mux->close();
  }
  // The table when the stack's mux reads the socket.
  std::shared_ptr<ProbeTable> table() const { return mux ? probes : nullptr; }
  // True when the probe left no transaction ids, servers or results behind in the table.
  bool table_empty() const {
    return probes->transaction_ids.empty() && probes->servers.empty() && probes->results.empty();
  }

  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<ProbeTable> probes = std::make_shared<ProbeTable>();
  std::shared_ptr<MuxSocket> mux_socket;
  std::shared_ptr<webrtc::ice::UdpMux> mux;
  std::uint16_t port = 0;
};

StunServerResult entry(std::optional<Endpoint> mapped, std::optional<std::string_view> error, const char* server) {
  StunServerResult r;
  if (mapped) r.mapped = Endpoint4{mapped->address().to_v4(), mapped->port()};
  r.label = "stun";
  r.error = error;
  if (server != nullptr) r.server_ip = make_address(server);
  return r;
}

class ProbeModes : public ::testing::TestWithParam<Mode> {};

// coturn on loopback sees the loopback address, which is not public: its
// answers are counted but not advertised. Beside it: a URL of another scheme,
// a request the socket refuses, a server that never answers.
TEST_P(ProbeModes, LoopbackCoturnAnswersAreNotPublic) {
  // coturn listens on two loopback addresses, so two distinct servers answer.
  const test::Coturn coturn({"127.0.0.2", "127.0.0.3"});
  asio::thread_pool pool(1);
  const test::LogCapture log;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    Session session(co_await asio::this_coro::executor, GetParam());
    const auto p = session.port;
    // Five URLs, in the order of the expected results below: coturn, port 0 on the same address, a
    // turn URL, coturn on .3, and .4:9 where nothing answers.
    StunProbeConfig config(pool.get_executor(), {coturn.url("127.0.0.2"), "stun:127.0.0.2:0",
                                                 fmt::format("turn:127.0.0.2:{}", coturn.port()),
                                                 coturn.url("127.0.0.3"), "stun:127.0.0.4:9"});
    const auto probe = co_await probe_srflx(session.table(), session.socket, p, config);

    const Endpoint seen(make_address("127.0.0.1"), p);
    EXPECT_EQ(probe.servers, (std::vector<StunServerResult>{
                                 entry(seen, "cgnat", "127.0.0.2"),
                                 entry(std::nullopt, "send", "127.0.0.2"),
                                 entry(std::nullopt, "url", nullptr),
                                 entry(seen, "cgnat", "127.0.0.3"),
                                 entry(std::nullopt, "timeout", "127.0.0.4"),
                             }));
    // Of five URLs the turn one is rejected, leaving 4 queried. One send is refused, leaving 3
    // sent, and only the two coturn servers answer, giving 2 answered.
    EXPECT_EQ(probe.queried, 4);
    EXPECT_EQ(probe.sent, 3);
    EXPECT_EQ(probe.answered, 2);
    EXPECT_EQ(probe.mapping_class, MappingClass::Unknown);
    EXPECT_FALSE(probe.chosen);
    EXPECT_TRUE(session.table_empty());
    // Each entry is mapped@label/server!error, with '-' for no mapping; the server part is left
    // out when the URL never reached one.
    const auto maps = fmt::format(
        "maps=127.0.0.1:{0}@stun/127.0.0.2!cgnat,-@stun/127.0.0.2!send,-@stun!url,127.0.0.1:{0}@stun/127.0.0.3!cgnat,"
        "-@stun/127.0.0.4!timeout",
        p);
    EXPECT_EQ(log.messages(base::log::Level::Info, "velto_rtc::srflx"),
              (std::vector<std::string>{fmt::format("stun map=unknown mux={}; not advertising {}", p, maps)}));

    // The mux socket and mux come from the session, so in Socket mode mux is null. The router
    // mapping is reported as a miss.
    NatState nat(session.mux_socket, session.mux, nullptr, p, Clock::now());
    nat.update(std::unexpected(MapMiss::Miss), probe, Clock::now());
    // probe=q4r3a2 repeats the queried, sent and answered counts checked above.
    EXPECT_EQ(nat.summary(ip("192.168.1.20")),
              fmt::format("udp={} srflx=no map=unknown probe=q4r3a2 nat=miss drop=cgnat lan=192.168.1.20 igd=miss {}",
                          p, maps));
    // Nothing public was seen, so there is no srflx candidate to offer.
    EXPECT_TRUE(mux_srflx_candidates(nat, ip("192.168.1.20")).empty());
  }());
}

// Only the server's own answer to a request counts: not one with another
// transaction id, not one with the right id from another address.
TEST_P(ProbeModes, ForgedAndForeignAnswersAreIgnored) {
  asio::thread_pool pool(1);
  const test::LogCapture log;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The public address each server reports in its genuine answer.
    const Endpoint a(make_address("192.0.3.10"), 40000);
    const ScriptedStun wrong_id(ex, "127.0.0.2",
                                {.mapped = {a}, .genuine = true, .wrong_id_first = true, .forged_first = false});
    const ScriptedStun forged(ex, "127.0.0.3",
                              {.mapped = {a}, .genuine = true, .wrong_id_first = false, .forged_first = true});
    const ScriptedStun forged_only(ex, "127.0.0.4",
                                   {.mapped = {a}, .genuine = false, .wrong_id_first = false, .forged_first = true});
    Session session(ex, GetParam());
    StunProbeConfig config(pool.get_executor(), {wrong_id.url(), forged.url(), forged_only.url()});
    // The first two servers still follow their decoys with a genuine answer. forged_only sends
    // nothing genuine, so it runs into the timeout.
    const auto probe = co_await probe_srflx(session.table(), session.socket, session.port, config);

    EXPECT_EQ(probe.servers, (std::vector<StunServerResult>{
                                 entry(a, std::nullopt, "127.0.0.2"),
                                 entry(a, std::nullopt, "127.0.0.3"),
                                 entry(std::nullopt, "timeout", "127.0.0.4"),
                             }));
    // Two genuine answers agree on a, so the mapping is endpoint-independent and a is chosen.
    EXPECT_EQ(probe.mapping_class, MappingClass::Eim);
    EXPECT_EQ(probe.chosen,
              (PublicAddr{.label = "stun", .endpoint = {ip("192.0.3.10"), 40000}, .mapping_class = MappingClass::Eim}));
    // Only the forged server's stranger is checked here, matching the forged server's own
    // endpoint.
    EXPECT_EQ(
        log.count(fmt::format("stun answer from {} for a probe sent to {}; ignored",
                              webrtc::net::to_string(forged.stranger()), webrtc::net::to_string(forged.endpoint()))),
        1u);
    // The answer with a stranger's id is not the probe's: the stack gets it (and drops it).
    if (session.mux) {
      // Only in Table mode does the mux read the socket and see the wrong-id answer.
      EXPECT_EQ(session.mux->counters().dropped, 1u);
    }
    // The round removes its table entries whether answers matched, were forged or never came.
    EXPECT_TRUE(session.table_empty());
  }());
}

// Runs each ProbeModes test once per Mode, named by mode_name.
INSTANTIATE_TEST_SUITE_P(ProbeSrflx, ProbeModes, ::testing::Values(Mode::Socket, Mode::Table), mode_name);

// One row of the classification table. Server i listens on 127.0.0.(i+2).
struct ClassCase {
  const char* name;
  std::vector<Script> servers;     // on 127.0.0.2, .3, …
  // Repeating an index gives one server two URLs, and so two requests.
  std::vector<std::size_t> order;  // the URL list, as indices into `servers`
  std::vector<StunServerResult> want;
  MappingClass want_class;
  std::optional<Endpoint> want_chosen;
  // The number of servers whose answer counted; an IPv6 mapped address does not count.
  std::uint8_t want_answered;
};

// Two public addresses the scripted servers report as what they saw.
const Endpoint kA(make_address("192.0.3.10"), 40000);
const Endpoint kB(make_address("198.18.5.5"), 40001);

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, OfWhatTheServersSaw) {
  const auto& c = GetParam();
  asio::thread_pool pool(1);
  const test::LogCapture log;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<ScriptedStun>> servers;
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      const auto address = fmt::format("127.0.0.{}", i + 2);
      servers.push_back(std::make_unique<ScriptedStun>(ex, address.c_str(), c.servers[i]));
    }
    std::vector<std::string> urls;
    for (auto i : c.order) urls.push_back(servers[i]->url());
    // Socket mode with no table, so the round reads the socket itself.
    Session session(ex, Mode::Socket);
    const auto probe =
        co_await probe_srflx(nullptr, session.socket, session.port, StunProbeConfig(pool.get_executor(), urls));

    EXPECT_EQ(probe.servers, c.want);
    EXPECT_EQ(probe.mapping_class, c.want_class);
    EXPECT_EQ(probe.answered, c.want_answered);
    const auto info = log.messages(base::log::Level::Info, "velto_rtc::srflx");
    // Built from the actual results, so the log check tests only the wording and the choice, not
    // each server again.
    const auto maps = maps_summary(probe.servers);
    // A chosen address is logged as "stun mapped"; otherwise the round logs that it is not
    // advertising.
    if (c.want_chosen) {
      EXPECT_EQ(probe.chosen, (PublicAddr{.label = "stun",
                                          .endpoint = {c.want_chosen->address().to_v4(), c.want_chosen->port()},
                                          .mapping_class = c.want_class}));
      EXPECT_EQ(info, (std::vector<std::string>{fmt::format("stun mapped {} mux={} map={} {}",
                                                            webrtc::net::to_string(*c.want_chosen), session.port,
                                                            mapping_class_name(c.want_class), maps)}));
    } else {
      EXPECT_FALSE(probe.chosen);
      EXPECT_EQ(info, (std::vector<std::string>{fmt::format("stun map={} mux={}; not advertising {}",
                                                            mapping_class_name(c.want_class), session.port, maps)}));
    }
  }());
}

// A server that answers only genuinely, cycling through mapped.
Script answers(std::vector<Endpoint> mapped) {
  return {.mapped = std::move(mapped), .genuine = true, .wrong_id_first = false, .forged_first = false};
}

// In OneObservationPerServerAddress, server 0 gets requests k=0 and k=1 and answers kA then kB.
// Both entries are kept, and 3 answered are counted, yet the result is Edm with nothing chosen.
INSTANTIATE_TEST_SUITE_P(
    ProbeSrflx, Classification,
    ::testing::Values(ClassCase{"ThreeAgreeOneDiffers",
                                {answers({kA}), answers({kA}), answers({kB}), answers({kA})},
                                {0, 1, 2, 3},
                                {entry(kA, std::nullopt, "127.0.0.2"), entry(kA, std::nullopt, "127.0.0.3"),
                                 entry(kB, std::nullopt, "127.0.0.4"), entry(kA, std::nullopt, "127.0.0.5")},
                                MappingClass::Eim,
                                kA,
                                4},
                      ClassCase{"TwoAndTwo",
                                {answers({kA}), answers({kB}), answers({kA}), answers({kB})},
                                {0, 1, 2, 3},
                                {entry(kA, std::nullopt, "127.0.0.2"), entry(kB, std::nullopt, "127.0.0.3"),
                                 entry(kA, std::nullopt, "127.0.0.4"), entry(kB, std::nullopt, "127.0.0.5")},
                                MappingClass::Edm,
                                std::nullopt,
                                4},
                      // A carrier-grade NAT address is kept but neither classified nor
                      // advertised; an IPv6 mapped address is no answer. The one public
                      // answer is still advertised.
                      ClassCase{"OnePublicAnswer",
                                {answers({Endpoint(make_address("100.64.1.2"), 50000)}), answers({kA}),
                                 answers({Endpoint(make_address("2001:db8::1"), 3478)})},
                                {0, 1, 2},
                                {entry(Endpoint(make_address("100.64.1.2"), 50000), "cgnat", "127.0.0.2"),
                                 entry(kA, std::nullopt, "127.0.0.3"), entry(std::nullopt, "timeout", "127.0.0.4")},
                                MappingClass::Unknown,
                                kA,
                                2},
                      // Two URLs of one server address: its second observation does not count.
                      ClassCase{"OneObservationPerServerAddress",
                                {answers({kA, kB}), answers({kB})},
                                {0, 0, 1},
                                {entry(kA, std::nullopt, "127.0.0.2"), entry(kB, std::nullopt, "127.0.0.2"),
                                 entry(kB, std::nullopt, "127.0.0.3")},
                                MappingClass::Edm,
                                std::nullopt,
                                3}),
    [](const auto& info) { return std::string(info.param.name); });

// An endpoint-dependent result gets one more round, not two; a chosen
// address ends the probing.
TEST(DiscoverSrflx, RoundsFollowTheResult) {
  // The pool given to StunProbeConfig; it stays alive for both rounds.
  asio::thread_pool pool(1);
  test::run_awaitable([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const ScriptedStun a(ex, "127.0.0.2", answers({kA}));
    const ScriptedStun b(ex, "127.0.0.3", answers({kB}));
    Session session(ex, Mode::Socket);
    const StunProbeConfig two_mappings(pool.get_executor(), {a.url(), b.url()});
    // a sees kA and b sees kB, so the result is Edm. Up to three rounds are allowed, yet each
    // server got just two requests: the first round and one more.
    const auto edm = co_await discover_srflx(nullptr, session.socket, session.port, 3, two_mappings);
    EXPECT_EQ(edm.mapping_class, MappingClass::Edm);
    EXPECT_EQ(a.requests(), 2);
    EXPECT_EQ(b.requests(), 2);

    // c reports kA like a, so one round settles on Eim. That adds a third request to a and a first
    // one to c.
    const ScriptedStun c(ex, "127.0.0.4", answers({kA}));
    const StunProbeConfig one_mapping(pool.get_executor(), {a.url(), c.url()});
    const auto eim = co_await discover_srflx(nullptr, session.socket, session.port, 3, one_mapping);
    EXPECT_EQ(eim.mapping_class, MappingClass::Eim);
    EXPECT_EQ(a.requests(), 3);
    EXPECT_EQ(c.requests(), 1);
  }());
}

}  // namespace
}  // namespace velto::rtc::net
