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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/loopback_viewer.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/api.hpp"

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

}  // namespace
