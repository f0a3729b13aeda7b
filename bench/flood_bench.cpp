// What a flood at the session's shared socket costs the engine thread while
// one viewer is connected: the host's connection made as the engine makes
// it (the session's API object over the session mux), the viewer made of
// the stack's own ICE and DTLS layers on loopback, each on a thread of its
// own. For five seconds a sender thread floods the host's socket at a fixed
// rate with one of:
//   - forged Binding requests: the host's user fragment, a valid
//     FINGERPRINT, MESSAGE-INTEGRITY made with a wrong password, from one
//     source (the sender's own socket, which counts the error answers);
//     with the product's answer limit, and without one (every request
//     answered, as before the limit existed);
//   - DTLS records of the current epoch from the viewer's own address
//     (sent through the viewer's socket): too short to authenticate, or of
//     full length with a tag no key made.
//
// Counters: engine_cpu_pct is the engine thread's CPU time over the five
// seconds' wall time, in per cent of one core; sent_per_s the flood's rate
// as achieved; answers_per_s the error answers the source got back;
// withheld the answers the limit held back; dropped_records the records
// the host's DTLS transport dropped and counted; connected is 1 when the
// connection was still up at the end. BM_CheckForgedRequest times the
// agent's parse and integrity check of one forged request alone.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "bench/loopback_viewer.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/stun/message.hpp"

namespace {

namespace asio = boost::asio;
using namespace velto::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFloodTime = 5s;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One connected viewer; the engine's context and the viewer's each run on
// a thread of their own once the connection is up.
struct Host {
  asio::io_context io;  // the engine thread's
  asio::io_context viewer_io;
  std::shared_ptr<ice::UdpMux> mux;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<velto::bench::LoopbackViewer> viewer;
  std::string ufrag;
  net::Endpoint address;  // the host's socket as the viewer reaches it
  std::thread engine, viewer_thread;

  explicit Host(ReplyLimits limits) {
    mux = velto::rtc::open_session_socket(io.get_executor(), 0, {})->udp_mux;
    auto settings = velto::rtc::session_settings(mux);
    settings.interfaces = velto::bench::loopback_interfaces();
    settings.ip_filter = [](const net::IpAddress&) { return true; };
    settings.ice_reply_limits = limits;
    auto api = *velto::rtc::build_webrtc_api(std::move(settings), velto::media::VideoCodec::H264, false);
    pc = *api->new_peer_connection(PeerConnectionConfig{});
    auto track = *SampleTrack::create(velto::rtc::video_codec_capability(velto::media::VideoCodec::H264, false),
                                      "video", "velto");
    (void)pc->add_track(track);
    viewer = velto::bench::make_loopback_viewer(viewer_io);
    pc->on_ice_candidate([v = viewer](std::optional<ice::IceCandidateInit> c) {
      if (c) (void)v->agent->add_remote_candidate(*c);
    });
    viewer->agent->on_local_candidate([p = pc](std::optional<ice::IceCandidateInit> c) {
      if (c) (void)p->add_ice_candidate(*c);
    });
    auto offer = *pc->create_offer();
    (void)pc->set_local_description(offer);
    const auto summary = test::OfferSummary::parse(offer.sdp);
    ufrag = summary.ufrag;
    (void)viewer->agent->set_remote_credentials({summary.ufrag, summary.pwd});
    viewer->remote = *dtls::Fingerprint::parse("sha-256 " + summary.fingerprint);
    (void)pc->set_remote_description(
        {SdpType::Answer, test::write_test_answer(summary, viewer->agent->local_credentials(),
                                                  viewer->certificate->fingerprint().to_sdp())});
    viewer->agent->gather();
    const auto deadline = Clock::now() + 20s;
    while (!connected() && Clock::now() < deadline) {
      io.poll();
      viewer_io.poll();
      io.restart();
      viewer_io.restart();
      std::this_thread::sleep_for(100us);
    }
    if (auto selected = viewer->agent->selected_remote()) address = *selected;
    engine = std::thread([this] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
    viewer_thread = std::thread([this] {
      auto work = asio::make_work_guard(viewer_io);
      viewer_io.run();
    });
  }

  ~Host() {
    on_engine([this] {
      asio::co_spawn(io, pc->close(), asio::detached);
      return 0;
    });
    on_engine([this] {
      mux->close();
      return 0;
    });
    io.stop();
    engine.join();
    asio::post(viewer_io, [this] { viewer->mux->close(); });
    viewer_io.stop();
    viewer_thread.join();
  }

  bool connected() const { return pc->connection_state() == PeerConnectionState::Connected && viewer->up; }

  template <typename F>
  std::invoke_result_t<F> on_engine(F fn) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  TransportStats transport() {
    return on_engine([this] {
      const auto all = pc->get_stats().all<TransportStats>();
      return all.empty() ? TransportStats{} : all.front();
    });
  }

  clockid_t engine_clock() {
    clockid_t clock{};
    pthread_getcpuclockid(engine.native_handle(), &clock);
    return clock;
  }
};

// Calls `send_some(n)` every millisecond with the datagrams due at
// `per_second` since the last call, for kFloodTime; returns how many.
template <typename F>
std::uint64_t pace(double per_second, F send_some) {
  const auto start = Clock::now();
  auto last = start;
  double owed = 0;
  std::uint64_t sent = 0;
  while (Clock::now() - start < kFloodTime) {
    const auto now = Clock::now();
    owed += std::chrono::duration<double>(now - last).count() * per_second;
    last = now;
    const auto n = static_cast<std::uint64_t>(owed);
    if (n > 0) {
      send_some(n);
      owed -= static_cast<double>(n);
      sent += n;
    }
    std::this_thread::sleep_for(1ms);
  }
  return sent;
}

// Measures the engine thread over one flood and reports the counters.
template <typename F>
void measure(benchmark::State& state, Host& host, F flood) {
  if (!host.connected()) {
    state.SkipWithError("the viewer did not connect");
    return;
  }
  const auto clock = host.engine_clock();
  const auto before = host.transport();
  for (auto _ : state) {
    const auto cpu = cpu_seconds(clock);
    const auto wall = Clock::now();
    const auto sent = flood();
    const auto seconds = std::chrono::duration<double>(Clock::now() - wall).count();
    state.counters["engine_cpu_pct"] = 100 * (cpu_seconds(clock) - cpu) / seconds;
    state.counters["sent_per_s"] = static_cast<double>(sent) / seconds;
  }
  const auto after = host.transport();
  state.counters["withheld"] = static_cast<double>(after.ice_withheld_replies - before.ice_withheld_replies);
  state.counters["dropped_records"] = static_cast<double>(after.dtls_dropped_records - before.dtls_dropped_records);
  state.counters["connected"] = host.connected() ? 1 : 0;
}

// Nothing but the connection's own traffic: the floor.
void BM_Quiet(benchmark::State& state) {
  Host host{ReplyLimits{}};
  measure(state, host, [] {
    std::this_thread::sleep_for(kFloodTime);
    return std::uint64_t{0};
  });
}
BENCHMARK(BM_Quiet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: requests a second, and 1 for the product's answer limit (0: none).
void BM_ForgedChecks(benchmark::State& state) {
  ReplyLimits limits;
  if (state.range(1) == 0) {
    limits.per_source_burst = limits.total_burst = 1 << 30;
    limits.per_source_refill = limits.total_refill = 1ms;
  }
  Host host(limits);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(host.address.port());
  std::uint64_t answers = 0;
  const auto drain = [&] {
    std::byte buffer[1500];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) ++answers;
  };
  measure(state, host, [&] {
    const auto sent = pace(static_cast<double>(state.range(0)), [&](std::uint64_t n) {
      for (std::uint64_t i = 0; i < n; ++i) {
        stun::Message request(stun::kBindingRequest, stun::random_transaction_id());
        request.add_username(host.ufrag + ":forged");
        request.add_priority(0x6e7f00ff);
        request.add_ice_controlled(0x1234);
        const auto bytes = request.serialize(stun::short_term_key("not the host's password"), true);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      drain();
    });
    drain();
    return sent;
  });
  state.counters["answers_per_s"] = static_cast<double>(answers) / std::chrono::duration<double>(kFloodTime).count();
  ::close(fd);
}
BENCHMARK(BM_ForgedChecks)
    ->ArgsProduct({{10'000, 37'000}, {1, 0}})
    ->ArgNames({"per_s", "limited"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What one forged check costs the agent's check of it: parse, then
// MESSAGE-INTEGRITY with a key given as bytes (a fresh HMAC context each
// time) or with the key the agent keeps. Arg: kept.
void BM_CheckForgedRequest(benchmark::State& state) {
  stun::Message request(stun::kBindingRequest, stun::random_transaction_id());
  request.add_username("host:forged");
  request.add_priority(0x6e7f00ff);
  request.add_ice_controlled(0x1234);
  const auto bytes = request.serialize(stun::short_term_key("not the host's password"), true);
  const std::string password = "the host's password, 24c";
  stun::IntegrityKey kept(stun::short_term_key(password));
  for (auto _ : state) {
    auto parsed = stun::Message::parse(bytes);
    const auto result =
        state.range(0) != 0 ? parsed->check_integrity(kept) : parsed->check_integrity(stun::short_term_key(password));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckForgedRequest)->Arg(0)->Arg(1)->ArgName("kept");

// Args: records a second, and their body length (20: too short for
// AES-GCM's nonce and tag; 100: full length, forged tag).
void BM_ForgedRecords(benchmark::State& state) {
  Host host{ReplyLimits{}};
  const auto body = static_cast<std::size_t>(state.range(1));
  std::uint64_t seq = std::uint64_t{1} << 40;
  measure(state, host, [&] {
    return pace(static_cast<double>(state.range(0)), [&](std::uint64_t n) {
      std::vector<std::vector<std::byte>> records;
      for (std::uint64_t i = 0; i < n; ++i, ++seq) {
        std::vector<std::byte> r = {std::byte{23}, std::byte{0xfe}, std::byte{0xfd}, std::byte{0}, std::byte{1}};
        for (int shift = 40; shift >= 0; shift -= 8) r.push_back(static_cast<std::byte>(seq >> shift));
        r.push_back(static_cast<std::byte>(body >> 8));
        r.push_back(static_cast<std::byte>(body));
        r.resize(r.size() + body, std::byte{0x5a});
        records.push_back(std::move(r));
      }
      // From the viewer's own socket: its address is the connection's.
      asio::post(host.viewer_io, [&host, records = std::move(records)] {
        for (const auto& r : records) host.viewer->mux->send(r, host.address);
      });
    });
  });
}
BENCHMARK(BM_ForgedRecords)
    ->ArgsProduct({{5'000, 50'000}, {20, 100}})
    ->ArgNames({"per_s", "body"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
