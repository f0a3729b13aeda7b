// The cost of one 1080p60 stream at 8 Mbit/s (16,667-byte frames, 60 a
// second) sent to 1, 10 and 50 viewers on one shared socket: packetized once
// by the track, then per viewer the RTP header, SRTP (the AES-GCM profile
// Chromium picks), the send history and the send to loopback, with the
// mux's writer draining its queue as on the engine thread. The viewers are
// real peers (ICE, DTLS) of the stack's layers on a thread of their own;
// only this thread's CPU time is counted.
//
// Counters: cpu_per_viewer_pct is the share of one core that one viewer
// costs per second of video; packets_per_frame is per viewer; us_per_datagram
// is this thread's CPU time per datagram sent. The bare send loops in the
// same run give the floor: one sendto() per datagram, and sendmmsg() with
// 64 to a call, to the same number of loopback receivers.
//
// Key frames: one of ten average frames written to every viewer at once;
// dropped_per_burst counts the datagrams the mux's queue refused,
// busy_ms the thread's time for the whole burst, longest_stretch_ms the
// longest single step (the write itself, or one handler run) in which the
// thread could have done nothing else; longest_queued and longest_sent say
// what that step did (a viewer's write queues, the mux's writer sends).
//
// The Engine benchmarks go through the engine's own media path: access
// units into the encode loop, its fan-out to every viewer's mailbox, and
// every viewer's sender task packetizing for and writing to its own track,
// paced by the room in the engine's send queue. latency_p99_us is from the
// unit's hand-over to the last datagram of the last viewer leaving the
// socket. The second argument 0 turns UDP segmentation off (datagrams one
// per message in the batches), 1 leaves it on where the kernel has it.
// step_* and the per-kind counters give the distribution of the engine
// thread's handler runs (StepTimes): the goal is that none runs past 2 ms.
// They are taken over two seconds of video after the timed frames, whose
// CPU time (cpu_per_viewer_pct, us_per_datagram, and the latter split into
// user_us_per_datagram and sys_us_per_datagram) is the path's alone.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/loopback_viewer.hpp"
#include "bench/stats.hpp"
#include "platform/udp_socket.hpp"
#include "rtc/engine/encode_loop.hpp"
#include "rtc/engine/services.hpp"
#include "rtc/engine/video_out.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"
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

using Viewer = velto::bench::LoopbackViewer;

// With VELTO_BENCH_PERF_CTL naming perf's control fifo (perf record
// --control=fifo:PATH -D -1), only the measured loops are profiled.
void profile(bool on) {
  static FILE* fifo = [] {
    const char* path = std::getenv("VELTO_BENCH_PERF_CTL");
    return path ? std::fopen(path, "w") : nullptr;
  }();
  if (!fifo) return;
  std::fputs(on ? "enable\n" : "disable\n", fifo);
  std::fflush(fifo);
}

struct Session {
  asio::io_context io;  // the engine thread's: run by the benchmark's thread
  asio::io_context viewer_io;
  std::shared_ptr<ice::UdpMux> mux;
  std::shared_ptr<Api> api;
  std::shared_ptr<SampleTrack> track;
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::vector<std::shared_ptr<Viewer>> viewers;
  // With per_viewer: every viewer's own output and track, as the engine makes them.
  bool per_viewer = false;
  std::vector<std::shared_ptr<velto::rtc::engine::VideoOut>> outs;
  std::thread viewer_thread;

  explicit Session(int count, std::size_t send_queue = 65536, bool per_viewer_outputs = false, bool segment = true)
      : per_viewer(per_viewer_outputs) {
    ice::UdpMuxConfig mux_config;
    mux_config.send_queue = send_queue;
    auto opened = velto::rtc::open_session_socket(io.get_executor(), 0, mux_config);
    if (!segment) {
      // The same socket without segmentation, as on a kernel without it.
      auto plain = std::make_shared<velto::rtc::net::MuxSocket>(opened->mux_socket->socket(),
                                                                opened->mux_socket->probes(), false);
      mux_config.ipv6 = opened->udp_mux->ipv6();
      opened->udp_mux->close();
      mux = ice::UdpMux::create(io.get_executor(), plain, mux_config);
    } else {
      mux = opened->udp_mux;
    }
    auto settings = velto::rtc::session_settings(mux);
    settings.interfaces = std::make_shared<net::StaticInterfaces>(
        std::vector<net::NetworkInterface>{{"lo", boost::asio::ip::make_address("127.0.0.1")}});
    settings.ip_filter = [](const net::IpAddress&) { return true; };
    api = *velto::rtc::build_webrtc_api(std::move(settings), velto::media::VideoCodec::H264, false);
    track = *SampleTrack::create(velto::rtc::video_codec_capability(velto::media::VideoCodec::H264, false), "video",
                                 "velto");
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
    if (per_viewer) {
      auto out = *velto::rtc::engine::new_video_track(track->capability(), false);
      (void)pc->add_track(out->track.local());
      outs.push_back(std::move(out));
    } else {
      (void)pc->add_track(track);
    }
    auto v = velto::bench::make_loopback_viewer(viewer_io);
    const auto summary = velto::bench::offer_to(pc, v);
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
  // Two seconds of video first, as in the engine's benchmark: every viewer's
  // send history (1,024 packets) has its buffers then, as in a running
  // session. Without it, every packet timed at 100 viewers would make its
  // history slot afresh (an allocation and page faults).
  for (int i = 0; i < 2 * kFps; ++i) {
    (void)session.track->write_sample(frames[static_cast<std::size_t>(i) % frames.size()],
                                      std::chrono::nanoseconds(16'666'667));
    session.io.restart();
    while (counters.sent + counters.send_failed < counters.queued) session.io.run_one();
  }
  std::uint64_t frames_sent = 0;
  const std::uint64_t packets_before = counters.sent;
  double cpu = 0;
  profile(true);
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    (void)session.track->write_sample(frames[frames_sent % frames.size()], std::chrono::nanoseconds(16'666'667));
    ++frames_sent;
    // The writer's sends of everything the write queued, on this thread.
    session.io.restart();
    while (counters.sent + counters.send_failed < counters.queued) session.io.run_one();
    cpu += thread_cpu_seconds() - start;
  }
  profile(false);
  const double video_seconds = static_cast<double>(frames_sent) / kFps;
  state.counters["cpu_per_viewer_pct"] = cpu / video_seconds / count * 100.0;
  state.counters["packets_per_frame"] =
      static_cast<double>(counters.sent - packets_before) / static_cast<double>(frames_sent) / count;
  state.counters["queue_drops"] = static_cast<double>(counters.send_dropped);
  const auto datagrams = static_cast<double>(counters.sent - packets_before);
  state.counters["us_per_datagram"] = datagrams > 0 ? cpu / datagrams * 1e6 : 0;
}
BENCHMARK(BM_FanOut1080p60)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: 1,200-byte datagrams to `count` loopback receivers, round robin.
struct BareReceivers {
  asio::io_context io;
  asio::ip::udp::socket sender{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<asio::ip::udp::socket> receivers;
  std::vector<asio::ip::udp::endpoint> targets;
  explicit BareReceivers(int count) {
    for (int i = 0; i < count; ++i) {
      receivers.emplace_back(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      // Keeps the receive buffers from filling: the kernel drops what they cannot take.
      receivers.back().set_option(asio::socket_base::receive_buffer_size(1 << 16));
      targets.push_back(receivers.back().local_endpoint());
    }
    sender.non_blocking(true);
  }
};

void BM_BareSendto(benchmark::State& state) {
  BareReceivers bare(static_cast<int>(state.range(0)));
  std::array<std::byte, 1200> datagram{};
  std::size_t sent = 0;
  const double start = thread_cpu_seconds();
  for (auto _ : state) {
    const auto& to = bare.targets[sent % bare.targets.size()];
    benchmark::DoNotOptimize(::sendto(bare.sender.native_handle(), datagram.data(), datagram.size(), 0, to.data(),
                                      static_cast<socklen_t>(to.size())));
    ++sent;
  }
  state.counters["us_per_datagram"] = (thread_cpu_seconds() - start) / static_cast<double>(sent) * 1e6;
}
BENCHMARK(BM_BareSendto)->Arg(50)->Arg(100);

void BM_BareSendmmsg(benchmark::State& state) {
  BareReceivers bare(static_cast<int>(state.range(0)));
  std::array<std::byte, 1200> datagram{};
  std::array<iovec, 64> parts{};
  std::array<mmsghdr, 64> messages{};
  std::size_t sent = 0;
  const double start = thread_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& to = bare.targets[(sent + i) % bare.targets.size()];
      parts[i] = {datagram.data(), datagram.size()};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    benchmark::DoNotOptimize(::sendmmsg(bare.sender.native_handle(), messages.data(), messages.size(), 0));
    sent += messages.size();
  }
  state.counters["us_per_datagram"] = (thread_cpu_seconds() - start) / static_cast<double>(sent) * 1e6;
}
BENCHMARK(BM_BareSendmmsg)->Arg(50)->Arg(100);

// The floor with UDP segmentation: runs of 14 datagrams (one 1080p60 frame
// at 8 Mbit/s) to each receiver in turn, 252 a call, through the platform's
// batch send with segmentation on (second argument 1) or off.
void BM_BareSendRuns(benchmark::State& state) {
  BareReceivers bare(static_cast<int>(state.range(0)));
  std::array<std::byte, 1200> datagram{};
  constexpr std::size_t kRun = 14;
  std::array<velto::platform::OutgoingDatagram, 18 * kRun> batch{};
  std::size_t sent = 0;
  std::size_t receiver = 0;
  const double start = thread_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i % kRun == 0) receiver = (receiver + 1) % bare.targets.size();
      batch[i] = {datagram, &bare.targets[receiver]};
    }
    std::size_t done = 0;
    while (done < batch.size()) {
      auto n = velto::platform::send_datagrams(bare.sender.native_handle(), std::span(batch).subspan(done),
                                               state.range(1) != 0);
      if (!n) break;
      done += n->count;
    }
    sent += done;
  }
  state.counters["us_per_datagram"] = (thread_cpu_seconds() - start) / static_cast<double>(sent) * 1e6;
}
BENCHMARK(BM_BareSendRuns)->ArgsProduct({{50, 100}, {0, 1}});

// One key frame of ten average frames (167 kB, 139 packets) written to every
// viewer in one go, as when every viewer asks for one at once, with the
// mux's default queue (second argument 0) or one of 65,536 datagrams.
void BM_KeyFrameBurst(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto queue = state.range(1) == 0 ? ice::UdpMuxConfig{}.send_queue : static_cast<std::size_t>(state.range(1));
  Session session(count, queue);
  if (!session.all_connected()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  const auto key = frame_of(10 * kFrameBytes, 1);
  const auto packets = rtp::H264Packetizer().packetize(key, true)->payload_count();
  const auto& counters = session.mux->counters();
  const auto dropped_before = counters.send_dropped;
  std::uint64_t written = 0;
  double busy = 0;
  double longest = 0;
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    const double burst_start = start;
    (void)session.track->write_sample(key, std::chrono::nanoseconds(16'666'667));
    longest = std::max(longest, thread_cpu_seconds() - start);
    ++written;
    session.io.restart();
    while (counters.sent + counters.send_failed < counters.queued) {
      start = thread_cpu_seconds();
      session.io.run_one();
      longest = std::max(longest, thread_cpu_seconds() - start);
    }
    busy += thread_cpu_seconds() - burst_start;
  }
  // Refused by the queue, or never offered to it with their whole frame.
  std::uint64_t whole_frames = 0;
  for (const auto& pc : session.pcs) {
    for (const auto& entry : pc->get_stats().entries) {
      if (const auto* out = std::get_if<OutboundRtpStats>(&entry)) whole_frames += out->frames_dropped;
    }
  }
  state.counters["dropped_per_burst"] =
      static_cast<double>(counters.send_dropped - dropped_before + whole_frames * packets) /
      static_cast<double>(written);
  state.counters["dropped_pct"] = state.counters["dropped_per_burst"] / static_cast<double>(count * packets) * 100.0;
  state.counters["busy_ms"] = busy / static_cast<double>(written) * 1e3;
  state.counters["longest_stretch_ms"] = longest * 1e3;
}
BENCHMARK(BM_KeyFrameBurst)
    ->ArgsProduct({{50, 100, 200}, {0, 65536}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

namespace engine = velto::rtc::engine;

velto::base::Bytes unit_bytes(std::size_t size, int seed, bool key) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  for (std::size_t i = 5; i < size; ++i) au.push_back(static_cast<std::uint8_t>(0x10 + (i * 7 + seed) % 0xe0));
  return velto::base::Bytes(std::move(au));
}

// The distribution of the engine thread's handler runs: each run_one() of
// its io_context is one handler, run to its next suspension. Kinds: a
// handler that queued datagrams (a viewer's sender writing a part of its
// frame), one that sent datagrams (the mux's writer), and any other (the
// encode loop's fan-out, timers, the read loop, wake-ups).
struct StepTimes {
  enum Kind : std::uint8_t { Queue, Send, Other, Kinds };
  std::array<std::vector<double>, Kinds> cpu;
  std::vector<double> all_cpu;
  std::vector<double> all_wall;

  // Handlers past 2 ms of CPU time, and those of them during which the
  // thread took a page fault or was switched out: the machine's share of
  // a long step, not the handler's work.
  std::uint64_t over_2ms = 0;
  std::uint64_t over_2ms_faulted = 0;
  std::uint64_t over_2ms_switched = 0;

  // `before` and `after`: the thread's resource use around the handler.
  void add(double cpu_s, double wall_s, std::uint64_t queued, std::uint64_t sent, const rusage& before,
           const rusage& after) {
    const Kind kind = queued > 0 ? Queue : sent > 0 ? Send : Other;
    cpu[kind].push_back(cpu_s);
    all_cpu.push_back(cpu_s);
    all_wall.push_back(wall_s);
    if (cpu_s <= 2e-3) return;
    ++over_2ms;
    if (after.ru_minflt + after.ru_majflt > before.ru_minflt + before.ru_majflt) ++over_2ms_faulted;
    if (after.ru_nivcsw > before.ru_nivcsw) ++over_2ms_switched;
  }
  void reset() { *this = {}; }

  // step_p50_us, step_p99_us, step_p999_us, step_max_ms (CPU) and
  // wall_max_ms over all handlers; per kind its p99 and max.
  void report(benchmark::State& state) const {
    using velto::bench::percentile;
    if (all_cpu.empty()) return;
    state.counters["step_p50_us"] = percentile(all_cpu, 0.5) * 1e6;
    state.counters["step_p99_us"] = percentile(all_cpu, 0.99) * 1e6;
    state.counters["step_p999_us"] = percentile(all_cpu, 0.999) * 1e6;
    state.counters["step_max_ms"] = percentile(all_cpu, 1.0) * 1e3;
    state.counters["wall_p999_us"] = percentile(all_wall, 0.999) * 1e6;
    state.counters["wall_max_ms"] = percentile(all_wall, 1.0) * 1e3;
    state.counters["steps_over_2ms"] = static_cast<double>(over_2ms);
    state.counters["over_2ms_faulted"] = static_cast<double>(over_2ms_faulted);
    state.counters["over_2ms_switched"] = static_cast<double>(over_2ms_switched);
    static constexpr std::array<const char*, Kinds> names = {"queue", "send", "other"};
    for (std::size_t k = 0; k < Kinds; ++k) {
      if (cpu[k].empty()) continue;
      state.counters[std::string(names[k]) + "_p99_us"] = percentile(cpu[k], 0.99) * 1e6;
      state.counters[std::string(names[k]) + "_max_ms"] = percentile(cpu[k], 1.0) * 1e3;
    }
  }
};

// The engine's media path over a session whose viewers each have their own
// output, track and sender task on the engine thread (this one).
struct EnginePath {
  Session session;
  std::shared_ptr<engine::MediaOutputs> outputs = std::make_shared<engine::MediaOutputs>();
  std::pair<velto::base::Sender<velto::media::AccessUnit>, velto::base::Receiver<velto::media::AccessUnit>> units =
      velto::base::make_channel<velto::media::AccessUnit>(24);
  std::pair<velto::rtc::engine::EventSender, velto::rtc::engine::EventReceiver> events =
      velto::base::make_channel<velto::rtc::engine::EngineEvent>(512);
  std::pair<velto::base::Sender<engine::PipelineReport>, velto::base::Receiver<engine::PipelineReport>> reports =
      velto::base::make_unbounded_channel<engine::PipelineReport>();
  // The longest single handler run on the engine thread (thread CPU time),
  // since the last reset.
  double longest_stretch = 0;
  // What that handler did: datagrams it queued (a viewer's write) and sent
  // (the mux's writer).
  std::uint64_t longest_queued = 0;
  std::uint64_t longest_sent = 0;
  // Every handler's run (thread CPU time, and wall time, which also counts
  // what the machine took from the thread), by what it did, since the last
  // reset.
  StepTimes steps;
  bool stuck = false;

  EnginePath(int count, bool segment) : session(count, engine::EngineServices{}.mux.send_queue, true, segment) {
    outputs->video_outs.publish(session.outs);
    auto scheduler = net::asio_scheduler(session.io.get_executor());
    for (const auto& out : session.outs) engine::spawn_video_sender(out, session.io.get_executor(), scheduler);
    engine::EncodeLoopInputs in(std::move(units.second), outputs, events.first, reports.first);
    in.current_generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    in.generation = 1;
    in.scheduler = scheduler;
    asio::co_spawn(session.io, engine::encode_loop_task(std::move(in)), asio::detached);
  }

  std::uint64_t frames_dropped() const {
    std::uint64_t dropped = 0;
    for (const auto& pc : session.pcs) {
      for (const auto& entry : pc->get_stats().entries) {
        if (const auto* out = std::get_if<OutboundRtpStats>(&entry)) dropped += out->frames_dropped;
      }
    }
    return dropped;
  }

  // Packets of a unit of this size (the benchmark's units of one size cut alike).
  std::size_t packets_of(const velto::base::Bytes& data) {
    auto& n = packet_counts[data.size()];
    if (n == 0) n = rtp::H264Packetizer().packetize(rtp::SharedBytes(data), true)->payload_count();
    return n;
  }
  std::map<std::size_t, std::size_t> packet_counts;

  // Hands one unit over and runs the engine thread until every viewer's
  // datagrams of it have left (or were dropped). With `probe`, every handler
  // run is timed into `steps` (four system calls per run, so the CPU figure
  // of a run is taken without it).
  void send(velto::base::Bytes data, bool key, bool probe = true) {
    const auto& counters = session.mux->counters();
    const auto packets = packets_of(data) * session.outs.size();
    const auto before = counters.sent + counters.send_failed + counters.send_dropped;
    velto::media::AccessUnit au;
    au.data = std::move(data);
    au.keyframe = key;
    au.duration = std::chrono::nanoseconds(16'666'667);
    (void)units.first.try_send(std::move(au));
    session.io.restart();
    // A frame lost (whole, or cut off past its budget on a starved
    // machine) never reaches the socket in full.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::size_t runs = 0;
    while (counters.sent + counters.send_failed + counters.send_dropped < before + packets) {
      if (++runs % 256 == 0 && std::chrono::steady_clock::now() > give_up) {
        stuck = true;
        return;
      }
      if (!probe) {
        // As the engine thread's run(): every ready handler in one call (a
        // call per handler costs the thread's recycled handler memory).
        if (session.io.poll() == 0 && session.io.run_one_for(2s) == 0) {
          stuck = true;
          return;
        }
        continue;
      }
      rusage used_before{};
      getrusage(RUSAGE_THREAD, &used_before);
      const double start = thread_cpu_seconds();
      const auto wall = std::chrono::steady_clock::now();
      const auto queued = counters.queued;
      const auto sent = counters.sent;
      // A frame lost whole never reaches the socket: nothing more to run.
      if (session.io.run_one_for(2s) == 0) {
        stuck = true;
        return;
      }
      const double took = thread_cpu_seconds() - start;
      const auto wall_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
      rusage used_after{};
      getrusage(RUSAGE_THREAD, &used_after);
      steps.add(took, wall_took, counters.queued - queued, counters.sent - sent, used_before, used_after);
      if (took > longest_stretch) {
        longest_stretch = took;
        longest_queued = counters.queued - queued;
        longest_sent = counters.sent - sent;
      }
    }
  }
};

void BM_EngineFanOut1080p60(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EnginePath path(count, state.range(1) != 0);
  if (!path.session.all_connected()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  path.send(unit_bytes(10 * kFrameBytes, 0, true), true);
  std::vector<velto::base::Bytes> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(unit_bytes(kFrameBytes, i, false));
  // Two seconds of video first: every viewer's send history (1,024 packets)
  // and the send queue have their buffers then, as in a running session.
  for (int i = 0; i < 2 * kFps; ++i) path.send(frames[static_cast<std::size_t>(i) % frames.size()], false);
  const auto& counters = path.session.mux->counters();
  const auto dropped_before = counters.send_dropped;
  const auto sent_before = counters.sent;
  std::vector<double> latencies;
  double cpu = 0;
  rusage used_before{};
  getrusage(RUSAGE_THREAD, &used_before);
  profile(true);
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    const auto wall = std::chrono::steady_clock::now();
    path.send(frames[latencies.size() % frames.size()], false, false);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count());
    cpu += thread_cpu_seconds() - start;
    if (path.stuck) break;
  }
  profile(false);
  rusage used_after{};
  getrusage(RUSAGE_THREAD, &used_after);
  const auto dropped = counters.send_dropped - dropped_before;
  const auto datagrams = static_cast<double>(counters.sent - sent_before);
  // The handler runs' distribution over two more seconds of video, apart:
  // timing every run costs more than some of the runs themselves.
  path.steps.reset();
  const auto dropped_after_probe = counters.send_dropped;
  for (int i = 0; i < 2 * kFps && !path.stuck; ++i)
    path.send(frames[static_cast<std::size_t>(i) % frames.size()], false);
  if (path.stuck) {
    state.SkipWithError("a frame was lost whole");
    return;
  }
  std::ranges::sort(latencies);
  const double video_seconds = static_cast<double>(latencies.size()) / kFps;
  state.counters["cpu_per_viewer_pct"] = cpu / video_seconds / count * 100.0;
  state.counters["latency_p50_us"] = latencies[latencies.size() / 2];
  state.counters["latency_p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["queue_drops"] = static_cast<double>(dropped + counters.send_dropped - dropped_after_probe);
  state.counters["us_per_datagram"] = datagrams > 0 ? cpu / datagrams * 1e6 : 0;
  // The same split into the program's own work and the kernel's (the
  // sends, and on loopback the viewers' receiving too).
  const auto seconds = [](const timeval& a, const timeval& b) {
    return velto::bench::seconds(b) - velto::bench::seconds(a);
  };
  if (datagrams > 0) {
    state.counters["user_us_per_datagram"] = seconds(used_before.ru_utime, used_after.ru_utime) / datagrams * 1e6;
    state.counters["sys_us_per_datagram"] = seconds(used_before.ru_stime, used_after.ru_stime) / datagrams * 1e6;
  }
  path.steps.report(state);
}
BENCHMARK(BM_EngineFanOut1080p60)
    ->ArgsProduct({{1, 10, 50, 100}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A 167 kB key frame (139 packets) to every viewer at once through the
// engine's path and its send queue: datagrams the host drops per burst
// (refused by the queue, or never offered with their lost frame), the
// engine thread's CPU time for the burst, and its longest single handler.
void BM_EngineKeyFrameBurst(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EnginePath path(count, state.range(1) != 0);
  if (!path.session.all_connected()) {
    state.SkipWithError("viewers did not connect");
    return;
  }
  const auto& counters = path.session.mux->counters();
  const auto packets =
      rtp::H264Packetizer().packetize(rtp::SharedBytes(unit_bytes(10 * kFrameBytes, 0, true)), true)->payload_count();
  // Warm, as in the steady case: the bursts' own buffers are made once.
  for (int i = 0; i < 10; ++i) path.send(unit_bytes(10 * kFrameBytes, i, true), true);
  const auto dropped_before = counters.send_dropped;
  const auto lost_before = path.frames_dropped();
  std::uint64_t bursts = 0;
  double busy = 0;
  path.longest_stretch = 0;
  path.steps.reset();
  profile(true);
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    path.send(unit_bytes(10 * kFrameBytes, static_cast<int>(bursts), true), true);
    busy += thread_cpu_seconds() - start;
    ++bursts;
    if (path.stuck) break;
  }
  profile(false);
  const auto lost = path.frames_dropped() - lost_before;
  state.counters["dropped_per_burst"] =
      static_cast<double>(counters.send_dropped - dropped_before + lost * packets) / static_cast<double>(bursts);
  state.counters["busy_ms"] = busy / static_cast<double>(bursts) * 1e3;
  state.counters["longest_stretch_ms"] = path.longest_stretch * 1e3;
  state.counters["longest_queued"] = static_cast<double>(path.longest_queued);
  state.counters["longest_sent"] = static_cast<double>(path.longest_sent);
  path.steps.report(state);
}
BENCHMARK(BM_EngineKeyFrameBurst)
    ->ArgsProduct({{50, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace
