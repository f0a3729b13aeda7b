// The sound road on the Linux back end against a private PulseAudio server
// (a null sink as the default sink): its monitor captured by the "loop"
// source, converted, piped, encoded as 20 ms Opus packets and received as
// the engine would.
//
// - AudioRoadLatency: a player in this process writes silence with 20 ms
//   bursts every 260 ms into the sink. A burst is played when the sink
//   renders it, which is when its monitor has it: a reference reader of
//   the monitor with 2 ms fragments notes that instant. The latency is from
//   there to the arrival of the first packet whose decoded sound shows the
//   burst; it includes the wait for the rest of the 20 ms frame, the
//   monitor's fragments, the capture's polling and the encoder. The
//   reference's 2 ms ask for the monitor's latency makes the sink render,
//   and so the capture's fragments arrive, in pieces of about 1 ms here;
//   without it (AudioRoadCpu) they come in pieces of about half the
//   capture's 10 ms.
//   Counters in ms: median, p95, max. `reported_lead_ms` is how much later
//   the server's own play time (write time + playback latency − the burst's
//   length) puts the onset than the monitor sees it: a null sink renders a
//   whole latency ahead of the time it reports, so that figure is no onset
//   to measure from.
// - AudioRoadCpu: paplay (another process) plays a tone for 10 s; the
//   counter is this process's CPU time over that span (the capture thread,
//   which also reads what the server sends, the encoder thread and the
//   receiver) as a share of one core, in all and per thread.
// - RoadFloor: the same threads with a source that costs nothing (5 ms
//   wake-ups, a block every fourth), the real encoder and pipe: what the
//   road costs before PulseAudio and the conversion add anything.
// - PollWakeupsAlone: what 200 wakeups a second cost here, the floor of
//   the polling capture.
// - ConvertPacket, EncodeBlock: the two steps of the road that compute.

#include <benchmark/benchmark.h>

#include <opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "bench/stats.hpp"
#include "media/audio_convert.hpp"
#include "media/audio_pipeline.hpp"
#include "media/audio_wasapi.hpp"
#include "media/opus_encoder.hpp"
#include "platform/child_process.hpp"
#include "platform/pipe.hpp"

namespace {

using velto::bench::process_cpu_seconds;

namespace fs = std::filesystem;
namespace p = velto::platform;
using namespace velto::media;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A PulseAudio server of the benchmark's own, stopped by its pid.
class PrivatePulse {
 public:
  PrivatePulse() {
    char pattern[] = "/tmp/velto-bench-pulse-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    const auto socket = dir_ / "run" / "native";
    server_ = "unix:" + socket.string();
    const auto program = p::find_in_path("pulseaudio");
    if (!program) throw std::runtime_error("pulseaudio not found");
    // The child inherits the environment: give it private folders.
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    auto child = p::ChildProcess::spawn(
        *program,
        {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--disable-shm=true", "-L",
         "module-null-sink sink_name=cap format=s16le rate=48000 channels=2", "-L",
         "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
        p::ChildOptions{.input = p::Stdio::Null, .output = p::Stdio::Null, .error = p::Stdio::Null});
    if (!child) throw std::runtime_error("pulseaudio: " + child.error().message());
    daemon_.emplace(std::move(*child));
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
  }
  ~PrivatePulse() {
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& server() const { return server_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string server_;
  std::optional<p::ChildProcess> daemon_;
};

AudioPipeline start_loop() {
  AudioSettings settings;
  settings.audio = "loop";
  auto pipeline = start_audio_pipeline(false, settings, CaptureServices::system());
  if (!pipeline) throw std::runtime_error(pipeline.error().message());
  return std::move(*pipeline);
}

// CPU seconds of this process's threads by name, from /proc.
std::map<std::string, double> thread_cpu_seconds() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[name] += (utime + stime) / tick;
  }
  return out;
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void AudioRoadLatency(benchmark::State& state) {
  PrivatePulse pulse;
  auto pipeline = start_loop();
  auto packets = *pipeline.take_packets();

  std::mutex mutex;
  std::vector<Clock::time_point> reported;  // when the server says each burst's first sample plays
  std::vector<Clock::time_point> rendered;  // when the monitor first carried each burst
  std::vector<Clock::time_point> heard;     // when a packet first carried each burst
  std::atomic<bool> done{false};
  const auto loud = [](std::span<const std::int16_t> pcm) {
    return std::ranges::any_of(pcm, [](std::int16_t s) { return std::abs(s) > 4000; });
  };

  std::thread receiver([&] {
    OpusDecoder* decoder = opus_decoder_create(48000, 2, nullptr);
    std::vector<std::int16_t> pcm(960 * 2);
    bool loud_before = false;
    while (!done) {
      auto packet = packets.recv_for(200ms);
      if (!packet) continue;
      const auto at = Clock::now();
      if (opus_decode(decoder, packet->data.data(), static_cast<opus_int32>(packet->data.size()), pcm.data(), 960, 0) !=
          960) {
        continue;
      }
      const bool now_loud = loud(pcm);
      if (now_loud && !loud_before) {
        std::lock_guard lock(mutex);
        heard.push_back(at);
      }
      loud_before = now_loud;
    }
    opus_decoder_destroy(decoder);
  });

  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  // The reference: the monitor read in 2 ms pieces.
  pa_buffer_attr reference_attr{};
  reference_attr.maxlength = static_cast<std::uint32_t>(-1);
  reference_attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(2'000, &spec));
  int reference_error = 0;
  pa_simple* reference = pa_simple_new(pulse.server().c_str(), "velto-bench", PA_STREAM_RECORD, "cap.monitor",
                                       "reference", &spec, nullptr, &reference_attr, &reference_error);
  if (reference == nullptr) {
    state.SkipWithError(pa_strerror(reference_error));
    done = true;
    receiver.join();
    return;
  }
  std::thread reference_reader([&] {
    std::vector<std::int16_t> pcm(96 * 2);
    bool loud_before = false;
    int error = 0;
    while (!done && pa_simple_read(reference, pcm.data(), pcm.size() * 2, &error) == 0) {
      const auto at = Clock::now();
      const bool now_loud = loud(pcm);
      if (now_loud && !loud_before) {
        std::lock_guard lock(mutex);
        rendered.push_back(at);
      }
      loud_before = now_loud;
    }
  });
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* player = pa_simple_new(pulse.server().c_str(), "velto-bench", PA_STREAM_PLAYBACK, "cap", "burst", &spec,
                                    nullptr, &attr, &error);
  if (player == nullptr) {
    state.SkipWithError(pa_strerror(error));
    done = true;
    receiver.join();
    reference_reader.join();
    pa_simple_free(reference);
    return;
  }
  constexpr std::size_t chunk_frames = 960;  // 20 ms
  std::vector<std::int16_t> silence(chunk_frames * 2, 0);
  std::vector<std::int16_t> burst(chunk_frames * 2);
  for (std::size_t i = 0; i < chunk_frames; ++i) {
    const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
    burst[2 * i] = burst[2 * i + 1] = v;
  }
  const int bursts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A second of silence first: the capture and the sink settle.
    for (int i = 0; i < 50; ++i) pa_simple_write(player, silence.data(), silence.size() * 2, &error);
    for (int b = 0; b < bursts; ++b) {
      pa_simple_write(player, burst.data(), burst.size() * 2, &error);
      const auto written = Clock::now();
      const pa_usec_t latency = pa_simple_get_latency(player, &error);
      {
        std::lock_guard lock(mutex);
        reported.push_back(written + std::chrono::microseconds(latency) - 20ms);
      }
      for (int i = 0; i < 12; ++i) pa_simple_write(player, silence.data(), silence.size() * 2, &error);
    }
    pa_simple_drain(player, &error);
    std::this_thread::sleep_for(300ms);
  }
  pa_simple_free(player);
  done = true;
  receiver.join();
  reference_reader.join();
  pa_simple_free(reference);
  pipeline.stop();

  // Each onset is matched with the first instant of `later` at or after it,
  // within half the bursts' period; a later instant beyond it belongs to
  // the next burst and means this one went unseen.
  const auto match = [](const std::vector<Clock::time_point>& onsets, const std::vector<Clock::time_point>& later) {
    std::vector<double> ms;
    std::size_t h = 0;
    for (const auto onset : onsets) {
      while (h < later.size() && later[h] < onset) ++h;
      if (h == later.size()) break;
      const double gap = std::chrono::duration<double, std::milli>(later[h] - onset).count();
      if (gap > 130) continue;
      ms.push_back(gap);
      ++h;
    }
    return ms;
  };
  std::vector<double> ms, lead;
  {
    std::lock_guard lock(mutex);
    ms = match(rendered, heard);
    lead = match(rendered, reported);
  }
  state.counters["bursts"] = static_cast<double>(bursts);
  state.counters["bursts_heard"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["max_ms"] = ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end());
  state.counters["reported_lead_ms"] = percentile(lead, 0.5);
}
BENCHMARK(AudioRoadLatency)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void AudioRoadCpu(benchmark::State& state) {
  PrivatePulse pulse;
  // A 10 s tone as a WAV file for paplay.
  const auto wav = pulse.dir() / "tone.wav";
  {
    std::ofstream out(wav, std::ios::binary);
    const std::uint32_t frames = 48000 * 10;
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(192000);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
      u16(static_cast<std::uint16_t>(v));
      u16(static_cast<std::uint16_t>(v));
    }
  }
  auto pipeline = start_loop();
  auto packets = *pipeline.take_packets();
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done) {
      if (packets.recv_for(200ms)) ++received;
    }
  });
  std::this_thread::sleep_for(2s);  // the monitor starts delivering
  for (auto _ : state) {
    const auto paplay = p::find_in_path("paplay");
    auto player = p::ChildProcess::spawn(*paplay, {"-d", "cap", wav.string()});
    if (!player) {
      state.SkipWithError("paplay");
      break;
    }
    std::this_thread::sleep_for(500ms);
    const auto packets_before = received.load();
    const double cpu_before = process_cpu_seconds();
    const auto threads_before = thread_cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(8s);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.counters["cpu_pct_of_one_core"] = 100 * cpu / wall;
    // The share of each thread of the road.
    for (const auto& [name, seconds] : thread_cpu_seconds()) {
      const auto before = threads_before.find(name);
      const double used = seconds - (before == threads_before.end() ? 0.0 : before->second);
      if (used > 0) state.counters["cpu_pct_" + name] = 100 * used / wall;
    }
    state.counters["packets_per_s"] = static_cast<double>(received.load() - packets_before) / wall;
    (void)player->wait_for(5s);
  }
  done = true;
  receiver.join();
  pipeline.stop();
}
BENCHMARK(AudioRoadCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the road's CPU on this machine: a thread that only wakes
// every 5 ms, as the capture's polling does.
void PollWakeupsAlone(benchmark::State& state) {
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    const auto start = Clock::now();
    std::thread([] {
      for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(5ms);
    }).join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cpu_pct_of_one_core"] = 100 * (process_cpu_seconds() - before) / wall;
  }
}
BENCHMARK(PollWakeupsAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road's skeleton with a source that costs nothing: a "velto-wasapi"
// thread that wakes every 5 ms and writes a 20 ms block into the pipe every
// fourth time, the real encoder thread, and a receiver. What PulseAudio,
// the conversion and the reading of fragments add to this is the back end's
// share of AudioRoadCpu.
void RoadFloor(benchmark::State& state) {
  auto pipe = p::create_pipe();
  auto encoder = velto::media::OpusEncoder::create(OpusSettings{});
  if (!pipe || !encoder) {
    state.SkipWithError("pipe or encoder");
    return;
  }
  auto [sender, receiver] = velto::base::make_channel<AudioPacket>(audio_packet_capacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  auto source = velto::base::spawn_thread("velto-wasapi", [&done, sink = PipeSink(std::move(pipe->write))]() mutable {
    std::vector<std::int16_t> block(pcm_block_frames * 2);
    for (std::size_t i = 0; i < pcm_block_frames; ++i) {
      block[2 * i] = block[2 * i + 1] =
          static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.data()), pcm_block_bytes);
    for (std::uint64_t tick = 0; !done; ++tick) {
      if (tick % 4 == 0 && !sink.write(bytes)) return;
      velto::base::system_sleeper().sleep_for(5ms);
    }
  });
  auto worker = velto::base::spawn_thread(
      "velto-audio",
      [input = std::move(pipe->read), stop, sender = std::move(sender), encoder = std::move(*encoder)]() mutable {
        run_opus_encoder(std::move(input), std::move(stop), std::move(sender), std::move(encoder), 2);
      });
  std::thread counter([&, packets = std::move(receiver)]() mutable {
    while (!done) {
      if (packets.recv_for(200ms)) ++received;
    }
  });
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    const auto packets_before = received.load();
    const double cpu_before = process_cpu_seconds();
    const auto threads_before = thread_cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(8s);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.counters["cpu_pct_of_one_core"] = 100 * (process_cpu_seconds() - cpu_before) / wall;
    for (const auto& [name, seconds] : thread_cpu_seconds()) {
      const auto before = threads_before.find(name);
      const double used = seconds - (before == threads_before.end() ? 0.0 : before->second);
      if (used > 0) state.counters["cpu_pct_" + name] = 100 * used / wall;
    }
    state.counters["packets_per_s"] = static_cast<double>(received.load() - packets_before) / wall;
  }
  done = true;
  if (source) source->join();  // its sink closes: the encoder thread sees the end
  if (worker) worker->join();
  counter.join();
}
BENCHMARK(RoadFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ConvertPacket(benchmark::State& state) {
  // A 10 ms packet of a 44.1 kHz float stereo mix, resampled to 48 kHz.
  PcmConverter converter(CaptureFormat{44100, 2, 32, p::wave_format_ieee_float});
  std::vector<float> in(441 * 2);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
  for (auto _ : state) benchmark::DoNotOptimize(converter.convert(bytes, 441, false).data());
}
BENCHMARK(ConvertPacket);

void EncodeBlock(benchmark::State& state) {
  auto encoder = velto::media::OpusEncoder::create(OpusSettings{});
  std::vector<std::int16_t> pcm(1920);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.03));
  std::vector<std::uint8_t> out(opus_max_packet_bytes);
  for (auto _ : state) benchmark::DoNotOptimize(encoder->encode(pcm, 960, out));
}
BENCHMARK(EncodeBlock);

}  // namespace
