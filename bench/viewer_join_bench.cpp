// How fast a viewer's connection comes up on the session's shared socket:
// the host side made as the engine makes it (the session's API object over
// the session mux, a video and an Opus track, offer, answer), the viewer
// made of the stack's own ICE and DTLS layers on loopback. Twenty joins in
// a row, one at a time; the medians are reported.
//
// Counters (milliseconds, medians of 20 joins): join_to_ice from the new
// connection to ICE connected on the host, answer_to_ice and answer_to_dtls
// from the answer being applied to ICE connected and to DTLS done (the
// connection's Connected state).
//
// JoinBurst: fifty peer_joined messages at once through the engine's run
// loop and its viewers on the session's socket (as the signaling reader
// hands them over, 32 at a time). Arguments: the number of joins, and 0
// with the public address known (no join waits for STUN) or 1 without one
// (each offer first asks STUN servers again, here ones that never answer,
// as behind a firewall). Counters: to_last_offer_ms from the first join to
// the last offer on the link's channel, cpu_ms_per_join the engine
// thread's CPU time over the burst divided by the joins.
//
// JoinSteps: where one join's time goes, step by step on the stack, as
// the engine calls it (medians of 50, microseconds): connection_us for the
// new connection (its ICE agent and DTLS transport; dtls_context_us of
// that is the DTLS transport alone, on the context its certificate's
// transports share, ice_agent_us the agent alone),
// tracks_us for the two tracks, offer_us for creating the offer,
// gather_us for setting it (which starts gathering: the interfaces and
// the host candidates), read_back_us for reading the local description
// back. certificate_ms is the session's certificate, made once per
// session, not per join.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench/loopback_viewer.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/peers.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/api.hpp"
#include "webrtc/dtls/dtls_transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace velto::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Viewer = velto::bench::LoopbackViewer;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ViewerJoin(benchmark::State& state) {
  constexpr int kJoins = 20;
  asio::io_context io;  // the engine thread's
  asio::io_context viewer_io;
  auto opened = velto::rtc::open_session_socket(io.get_executor(), 0, {});
  auto settings = velto::rtc::session_settings(opened->udp_mux);
  settings.interfaces = velto::bench::loopback_interfaces();
  settings.ip_filter = [](const net::IpAddress&) { return true; };
  auto api = *velto::rtc::build_webrtc_api(std::move(settings), velto::media::VideoCodec::H264, true);
  auto video =
      *SampleTrack::create(velto::rtc::video_codec_capability(velto::media::VideoCodec::H264, true), "video", "velto");
  auto audio = *SampleTrack::create(velto::rtc::opus_capability(), "audio", "velto");

  std::vector<double> join_to_ice, answer_to_ice, answer_to_dtls;
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::vector<std::shared_ptr<Viewer>> viewers;
  for (auto _ : state) {
    for (int i = 0; i < kJoins; ++i) {
      const auto join = Clock::now();
      auto pc = *api->new_peer_connection(PeerConnectionConfig{});
      (void)pc->add_track(video);
      (void)pc->add_track(audio);
      auto v = velto::bench::make_loopback_viewer(viewer_io);
      const auto summary = velto::bench::offer_to(pc, v);
      const auto answered = Clock::now();
      (void)pc->set_remote_description(
          {SdpType::Answer,
           test::write_test_answer(summary, v->agent->local_credentials(), v->certificate->fingerprint().to_sdp())});
      v->agent->gather();
      std::optional<Clock::time_point> ice_up, dtls_up;
      const auto deadline = Clock::now() + 20s;
      while (!dtls_up && Clock::now() < deadline) {
        io.poll();
        viewer_io.poll();
        io.restart();
        viewer_io.restart();
        if (!ice_up && pc->ice_connection_state() == ice::IceConnectionState::Connected) ice_up = Clock::now();
        if (pc->connection_state() == PeerConnectionState::Connected) dtls_up = Clock::now();
      }
      if (!dtls_up || !ice_up) {
        state.SkipWithError("a viewer did not connect");
        return;
      }
      join_to_ice.push_back(ms(*ice_up - join));
      answer_to_ice.push_back(ms(*ice_up - answered));
      answer_to_dtls.push_back(ms(*dtls_up - answered));
      pcs.push_back(std::move(pc));
      viewers.push_back(std::move(v));
    }
  }
  state.counters["join_to_ice_ms"] = median(join_to_ice);
  state.counters["answer_to_ice_ms"] = median(answer_to_ice);
  state.counters["answer_to_dtls_ms"] = median(answer_to_dtls);
  for (auto& pc : pcs) asio::co_spawn(io, pc->close(), asio::detached);
  io.run_for(50ms);
  opened->udp_mux->close();
  for (auto& v : viewers) v->mux->close();
  io.run_for(10ms);
  viewer_io.run_for(10ms);
}
BENCHMARK(BM_ViewerJoin)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the burst through the engine ---------------------------------------------

namespace engine = velto::rtc::engine;

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The media side of a share without a pipeline: nothing to start, and the
// viewers' own decisions stay theirs.
class NoMedia final : public engine::MediaControl {
 public:
  asio::awaitable<void> start_video(engine::Engine&) override { co_return; }
  asio::awaitable<void> stop_video(engine::Engine&) override { co_return; }
  asio::awaitable<void> switch_capture(engine::Engine&, velto::media::CaptureTarget) override { co_return; }
  void apply_abr(engine::Engine&, std::uint32_t, bool) override {}
  void force_idr(engine::Engine&, std::string_view) override {}
  asio::awaitable<void> start_audio(engine::Engine&) override { co_return; }
  asio::awaitable<void> stop_audio(engine::Engine&) override { co_return; }
  asio::awaitable<void> on_capture_result(engine::Engine&, engine::CaptureResult) override { co_return; }
  asio::awaitable<void> on_pipeline_report(engine::Engine&, engine::PipelineReport) override { co_return; }
  asio::awaitable<void> on_peer_feedback(engine::Engine&, velto::rtc::PeerHint) override { co_return; }
  asio::awaitable<void> rebalance_viewers(engine::Engine&) override { co_return; }
};

asio::awaitable<velto::rtc::net::PortMapResult> no_router(std::uint32_t, std::uint16_t) {
  co_return std::unexpected(velto::rtc::net::MapMiss::Off);
}

void BM_JoinBurst(benchmark::State& state) {
  const int kJoins = static_cast<int>(state.range(0));
  const bool lan_only = state.range(1) != 0;
  asio::io_context io(1);  // the engine thread's: this one
  asio::thread_pool pool(1);
  auto [command_tx, command_rx] = velto::base::make_channel<engine::EngineCommand>(engine::kCommandCapacity);
  auto [event_tx, event_rx] = velto::base::make_channel<engine::EngineEvent>(engine::kEventCapacity);
  engine::EngineServices services;
  auto outputs = std::make_shared<engine::MediaOutputs>();
  services.viewers = std::make_shared<engine::ViewerPeers>(outputs);
  services.media = std::make_shared<NoMedia>();
  services.map_port = no_router;
  // Nothing answers there, as behind a firewall.
  services.stun_urls = {"stun:127.0.0.1:9"};
  engine::Engine e(std::move(services), io.get_executor(), pool.get_executor(), std::move(event_tx));

  // A joined session with its socket and API object, as a start leaves it.
  auto opened = velto::rtc::open_session_socket(io.get_executor(), 0, {});
  auto api = velto::rtc::build_webrtc_api(opened->udp_mux, velto::media::VideoCodec::H264, true);
  if (!api) {
    state.SkipWithError("no api object");
    return;
  }
  e.signal_state = engine::SignalState::Joined;
  e.session_id = "bench";
  e.nat.emplace(opened->mux_socket, opened->udp_mux, *api, opened->udp_mux->port(), e.now());
  if (!lan_only) {
    e.nat->public_addr = velto::rtc::net::PublicAddr{
        .label = "bench", .endpoint = {boost::asio::ip::make_address_v4("203.0.113.7"), opened->udp_mux->port()}};
  }
  auto [client_tx, client_rx] = velto::base::make_channel<velto::core::ClientMsg>(64);
  auto [server_tx, server_rx] = velto::base::make_channel<velto::core::ServerMsg>(32);
  e.signal_tx = std::move(client_tx);
  e.signal_rx = std::move(server_rx);
  asio::co_spawn(io, e.run(std::move(command_rx)), [](std::exception_ptr) {});

  for (auto _ : state) {
    int sent = 0, offers = 0;
    const double cpu_before = thread_cpu_ms();
    const auto start = Clock::now();
    std::optional<Clock::time_point> last_offer;
    while (offers < kJoins && Clock::now() - start < 300s) {
      while (sent < kJoins) {
        velto::core::ServerMsg joined =
            velto::core::ServerMsg::PeerJoined{velto::core::PeerInfo{.id = fmt::format("viewer{}", sent),
                                                                     .name = "v",
                                                                     .role = velto::core::Role::Guest,
                                                                     .client = std::nullopt}};
        if (!server_tx.try_send(std::move(joined))) break;
        ++sent;
      }
      io.run_one_for(10ms);
      while (auto message = client_rx.try_recv()) {
        if (message->get_if<velto::core::ClientMsg::Offer>() && ++offers == kJoins) last_offer = Clock::now();
      }
      while (event_rx.try_recv()) {
      }
    }
    const double cpu = thread_cpu_ms() - cpu_before;
    if (!last_offer) {
      state.SkipWithError("an offer is missing");
      return;
    }
    state.counters["to_last_offer_ms"] = ms(*last_offer - start);
    state.counters["cpu_ms_per_join"] = cpu / kJoins;
  }
  { auto gone = std::move(command_tx); }
  io.run_for(200ms);
  opened->udp_mux->close();
  io.run_for(20ms);
  pool.join();
}
BENCHMARK(BM_JoinBurst)->Args({50, 0})->Args({3, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- where one join's time goes ------------------------------------------------

template <typename F>
double timed_us(F&& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void BM_JoinSteps(benchmark::State& state) {
  constexpr int kJoins = 50;
  asio::io_context io(1);
  auto opened = velto::rtc::open_session_socket(io.get_executor(), 0, {});
  std::shared_ptr<Api> api;
  const double certificate_ms =
      timed_us([&] { api = *velto::rtc::build_webrtc_api(opened->udp_mux, velto::media::VideoCodec::H264, true); }) /
      1e3;
  auto certificate = *dtls::Certificate::generate();
  std::vector<double> connection, dtls_context, ice_agent, tracks, offer, gather, read_back;
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::vector<std::shared_ptr<ice::IceAgent>> agents;
  std::vector<std::unique_ptr<dtls::DtlsTransport>> transports;
  for (auto _ : state) {
    for (int i = 0; i < kJoins; ++i) {
      std::shared_ptr<PeerConnection> pc;
      connection.push_back(timed_us([&] { pc = *api->new_peer_connection(PeerConnectionConfig{}); }));
      dtls_context.push_back(timed_us([&] {
        dtls::DtlsCallbacks callbacks;
        callbacks.send = [](std::span<const std::byte>) {};
        transports.push_back(*dtls::DtlsTransport::create(io.get_executor(), certificate, std::move(callbacks)));
      }));
      ice_agent.push_back(timed_us([&] { agents.push_back(*ice::IceAgent::create(opened->udp_mux, {})); }));
      tracks.push_back(timed_us([&] {
        auto video = *SampleTrack::create(velto::rtc::video_codec_capability(velto::media::VideoCodec::H264, true),
                                          "video", "velto");
        auto audio = *SampleTrack::create(velto::rtc::opus_capability(), "audio", "velto");
        (void)pc->add_track(video);
        (void)pc->add_track(audio);
      }));
      std::optional<SessionDescription> made;
      offer.push_back(timed_us([&] { made = *pc->create_offer(); }));
      gather.push_back(timed_us([&] { (void)pc->set_local_description(*made); }));
      read_back.push_back(timed_us([&] { (void)pc->local_description(); }));
      pcs.push_back(std::move(pc));
      io.poll();
      io.restart();
    }
  }
  state.counters["certificate_ms"] = certificate_ms;
  state.counters["connection_us"] = median(connection);
  state.counters["dtls_context_us"] = median(dtls_context);
  state.counters["ice_agent_us"] = median(ice_agent);
  state.counters["tracks_us"] = median(tracks);
  state.counters["offer_us"] = median(offer);
  state.counters["gather_us"] = median(gather);
  state.counters["read_back_us"] = median(read_back);
  for (auto& agent : agents) agent->close();
  for (auto& pc : pcs) asio::co_spawn(io, pc->close(), asio::detached);
  io.run_for(50ms);
  opened->udp_mux->close();
  io.run_for(10ms);
}
BENCHMARK(BM_JoinSteps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
