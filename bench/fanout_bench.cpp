// The cost of one 1080p60 stream at 8 Mbit/s (16,667-byte frames, 60 a
// second) sent to 1, 10 and 50 viewers on one shared socket: packetized once
// by the track, then per viewer the RTP header, SRTP (the AES-GCM profile
// Chromium picks), the send history and the send to loopback, with the
// mux's writer draining its queue as on the engine thread. The viewers are
// real peers (ICE, DTLS) of the stack's layers on a thread of their own;
// only this thread's CPU time is counted.
//
// Counters: cpu_per_viewer_pct is the share of one core that one viewer
// costs per second of video; packets_per_frame is per viewer.

#include <benchmark/benchmark.h>

#include <time.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/net/mux_socket.hpp"
#include "rtc/net/udp_bind.hpp"
#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/api.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace {

namespace asio = boost::asio;
using namespace velto::webrtc;
using namespace std::chrono_literals;

constexpr int kFps = 60;
constexpr std::size_t kFrameBytes = 8'000'000 / 8 / kFps;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A viewer that only completes ICE and DTLS, then lets the packets arrive.
struct Viewer : net::DatagramReceiver {
  std::shared_ptr<ice::UdpMux> mux;
  std::shared_ptr<ice::IceAgent> agent;
  std::shared_ptr<const dtls::Certificate> certificate = *dtls::Certificate::generate();
  std::unique_ptr<dtls::DtlsTransport> dtls;
  std::optional<dtls::Fingerprint> remote;
  bool up = false;
  void on_dtls(std::span<const std::byte> d) override { dtls->handle_datagram(d); }
  void on_rtp_rtcp(std::span<const std::byte>) override {}
};

std::shared_ptr<Viewer> make_viewer(asio::io_context& io) {
  auto v = std::make_shared<Viewer>();
  v->mux = ice::UdpMux::create(io.get_executor(), velto::test::AsioUdpConn::bind_loopback(io));
  ice::IceAgentConfig config;
  config.role = ice::IceRole::Controlled;
  config.interfaces = std::make_shared<net::StaticInterfaces>(
      std::vector<net::NetworkInterface>{{"lo", boost::asio::ip::make_address("127.0.0.1")}});
  config.ip_filter = [](const net::IpAddress&) { return true; };
  v->agent = *ice::IceAgent::create(v->mux, config);
  v->agent->set_receiver(std::weak_ptr<net::DatagramReceiver>(v));
  dtls::DtlsCallbacks callbacks;
  callbacks.send = [agent = v->agent](std::span<const std::byte> d) { agent->send(d); };
  Viewer* raw = v.get();
  callbacks.on_connected = [raw](srtp::SrtpKeys) { raw->up = true; };
  v->dtls = *dtls::DtlsTransport::create(io.get_executor(), v->certificate, std::move(callbacks));
  v->agent->on_state_change([raw](ice::IceConnectionState s) {
    if (s == ice::IceConnectionState::Connected && raw->dtls->state() == dtls::DtlsState::New) {
      raw->dtls->start(dtls::DtlsRole::Client, *raw->remote);
    }
  });
  return v;
}

struct Session {
  asio::io_context io;  // the engine thread's: run by the benchmark's thread
  asio::io_context viewer_io;
  std::shared_ptr<ice::UdpMux> mux;
  std::shared_ptr<Api> api;
  std::shared_ptr<SampleTrack> track;
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::vector<std::shared_ptr<Viewer>> viewers;
  std::thread viewer_thread;

  explicit Session(int count, std::size_t send_queue = 65536) {
    auto socket = std::make_shared<asio::ip::udp::socket>(*velto::rtc::net::bind_ice_udp(io.get_executor(), 0));
    ice::UdpMuxConfig mux_config;
    mux_config.ipv6 = socket->local_endpoint().address().is_v6();
    mux_config.send_queue = send_queue;
    mux = ice::UdpMux::create(
        io.get_executor(),
        std::make_shared<velto::rtc::net::MuxSocket>(socket, std::make_shared<velto::rtc::net::ProbeTable>()),
        mux_config);
    MediaEngine media;
    rtp::RtpCodecCapability h264{
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    (void)media.register_codec({102, h264}, rtp::MediaKind::Video);
    InterceptorRegistry interceptors;
    (void)interceptors.configure_nack(media);
    (void)interceptors.configure_rtcp_reports();
    (void)interceptors.configure_twcc(media);
    SettingEngine settings;
    settings.udp_mux = mux;
    settings.interfaces = std::make_shared<net::StaticInterfaces>(
        std::vector<net::NetworkInterface>{{"lo", boost::asio::ip::make_address("127.0.0.1")}});
    settings.ip_filter = [](const net::IpAddress&) { return true; };
    api = *Api::create(std::move(settings), std::move(media), interceptors);
    track = *SampleTrack::create(h264, "video", "velto");
    for (int i = 0; i < count; ++i) connect_one();
    // Both sides were driven from this thread so far; now the viewers get
    // their own, as browsers on other machines would be.
    viewer_thread = std::thread([this] {
      auto work = asio::make_work_guard(viewer_io);
      viewer_io.run();
    });
  }

  ~Session() {
    for (auto& pc : pcs) asio::co_spawn(io, pc->close(), asio::detached);
    io.run_for(50ms);
    mux->close();
    viewer_io.stop();
    if (viewer_thread.joinable()) viewer_thread.join();
    for (auto& v : viewers) v->mux->close();
  }

  void connect_one() {
    auto pc = *api->new_peer_connection(PeerConnectionConfig{});
    (void)pc->add_track(track);
    auto v = make_viewer(viewer_io);
    pc->on_ice_candidate([v](std::optional<ice::IceCandidateInit> c) {
      if (c) (void)v->agent->add_remote_candidate(*c);
    });
    v->agent->on_local_candidate([pc](std::optional<ice::IceCandidateInit> c) {
      if (c) (void)pc->add_ice_candidate(*c);
    });
    auto offer = *pc->create_offer();
    (void)pc->set_local_description(offer);
    const auto summary = test::OfferSummary::parse(offer.sdp);
    (void)v->agent->set_remote_credentials({summary.ufrag, summary.pwd});
    v->remote = *dtls::Fingerprint::parse("sha-256 " + summary.fingerprint);
    (void)pc->set_remote_description(
        {SdpType::Answer,
         test::write_test_answer(summary, v->agent->local_credentials(), v->certificate->fingerprint().to_sdp())});
    v->agent->gather();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((pc->connection_state() != PeerConnectionState::Connected || !v->up) &&
           std::chrono::steady_clock::now() < deadline) {
      io.poll();
      viewer_io.poll();
      io.restart();
      viewer_io.restart();
      std::this_thread::sleep_for(100us);
    }
    pcs.push_back(std::move(pc));
    viewers.push_back(std::move(v));
  }

  bool all_connected() const {
    for (const auto& pc : pcs) {
      if (pc->connection_state() != PeerConnectionState::Connected) return false;
    }
    return true;
  }
};

rtp::SharedBytes frame_of(std::size_t size, int seed) {
  std::vector<std::byte> au = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x41}};
  for (std::size_t i = 5; i < size; ++i)
    au.push_back(std::byte(0x10 + (i * 7 + static_cast<std::size_t>(seed)) % 0xe0));
  return std::make_shared<const std::vector<std::byte>>(std::move(au));
}

void BM_FanOut1080p60(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Session session(count);
  if (!session.all_connected()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  // A few different frames, so that caches see fresh bytes as with video.
  std::vector<rtp::SharedBytes> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(frame_of(kFrameBytes, i));
  const auto& counters = session.mux->counters();
  std::uint64_t frames_sent = 0;
  const std::uint64_t packets_before = counters.sent;
  double cpu = 0;
  const auto packets = rtp::H264Packetizer().packetize(frames[0], true)->payload_count();
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    const auto done_before = counters.sent + counters.send_failed;
    const auto dropped_before = counters.send_dropped;
    (void)session.track->write_sample(frames[frames_sent % frames.size()], std::chrono::nanoseconds(16'666'667));
    ++frames_sent;
    // The writer's sends of everything the write queued, on this thread.
    const auto queued = count * packets - (counters.send_dropped - dropped_before);
    session.io.restart();
    while (counters.sent + counters.send_failed < done_before + queued) session.io.run_one();
    cpu += thread_cpu_seconds() - start;
  }
  const double video_seconds = static_cast<double>(frames_sent) / kFps;
  state.counters["cpu_per_viewer_pct"] = cpu / video_seconds / count * 100.0;
  state.counters["packets_per_frame"] =
      static_cast<double>(counters.sent - packets_before) / static_cast<double>(frames_sent) / count;
  state.counters["queue_drops"] = static_cast<double>(counters.send_dropped);
}
BENCHMARK(BM_FanOut1080p60)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One key frame of ten average frames (167 kB, 139 packets) written to 50
// viewers in one go, as when every viewer asks for one at once: with the
// mux's default queue of 4,096 datagrams, how many the queue drops before
// its writer gets to run.
void BM_KeyFrameBurstDefaultQueue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Session session(count, ice::UdpMuxConfig{}.send_queue);
  if (!session.all_connected()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  const auto key = frame_of(10 * kFrameBytes, 1);
  const auto& counters = session.mux->counters();
  const auto dropped_before = counters.send_dropped;
  std::uint64_t written = 0;
  for (auto _ : state) {
    const auto done_before = counters.sent + counters.send_failed;
    const auto drops = counters.send_dropped;
    (void)session.track->write_sample(key, std::chrono::nanoseconds(16'666'667));
    ++written;
    const auto queued =
        count * rtp::H264Packetizer().packetize(key, true)->payload_count() - (counters.send_dropped - drops);
    session.io.restart();
    while (counters.sent + counters.send_failed < done_before + queued) session.io.run_one();
  }
  state.counters["dropped_per_burst"] =
      static_cast<double>(counters.send_dropped - dropped_before) / static_cast<double>(written);
}
BENCHMARK(BM_KeyFrameBurstDefaultQueue)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
