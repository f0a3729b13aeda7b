// The sound road on the Linux back end against a private PulseAudio server
// (a null sink as the default sink), captured by the "loop" source on both
// of its roads in the same run: process loopback, which records each
// playback stream on its own and mixes those outside the program's tree
// (argument 1), and the whole output, the sink's monitor, which a system
// without process loopback falls back to (argument 0). Then converted,
// piped, encoded as 20 ms Opus packets and received as the engine would.
// The players are other programs (outside this process's tree), so that
// both roads hear them.
//
// - AudioRoadLatency/<road>: a player plays silence with 20 ms bursts every
//   260 ms into the sink. A burst is played when the sink renders it,
//   which is when its monitor has it: a reference reader of the monitor
//   with 2 ms fragments notes that instant. The latency is from there to
//   the arrival of the first packet whose decoded sound shows the burst;
//   it includes the wait for the rest of the 20 ms frame, the fragments,
//   the capture's wake-ups and the encoder. The reference's 2 ms ask for
//   the monitor's latency makes the sink render, and so the capture's
//   fragments arrive, in pieces of about 1 ms here; without it
//   (AudioRoadCpu) they come in pieces of about half the capture's 10 ms.
//   Counters in ms: median, p95, max.
// - StreamStartLatency/<road>: a new player starts with a tone, 20 times;
//   from the instant the monitor first carries the tone to the first
//   packet that does: how soon a program that starts playing is heard (on
//   the process-loopback road the new stream is found, its process looked
//   up and its record stream opened first).
// - AudioRoadCpu/<road>/<players>: 0, 1 or 4 players (paplay) play tones
//   for 10 s; the counter is this process's CPU time over 8 s of that (the
//   capture thread, which also reads what the server sends, the encoder
//   thread and the receiver) as a share of one core, in all and per thread.
// - RoadFloor: the same threads with a source that costs nothing (5 ms
//   wake-ups, a block every fourth), the real encoder and pipe: what the
//   road costs before PulseAudio and the conversion add anything.
// - PollWakeupsAlone: what 200 wakeups a second cost here, the floor of
//   the polling capture.
// - ConvertPacket, EncodeBlock: the two steps of the road that compute.

#include <benchmark/benchmark.h>

#include <fmt/format.h>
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
#include "platform/linux/audio.hpp"
#include "platform/pipe.hpp"
#include "tests/support/child_process.hpp"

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

// Argument 1: process loopback; 0: the whole output, as without it.
p::linux_backend::ProcessLoopback road_of(const benchmark::State& state) {
  return state.range(0) == 1 ? p::linux_backend::ProcessLoopback::Available : p::linux_backend::ProcessLoopback::Absent;
}

AudioPipeline start_loop(p::linux_backend::ProcessLoopback road) {
  AudioSettings settings;
  settings.audio = "loop";
  auto services = CaptureServices::system();
  services.audio = p::linux_backend::make_pulse_loopback_audio(services.processes, road);
  auto pipeline = start_audio_pipeline(false, settings, services);
  if (!pipeline) throw std::runtime_error(pipeline.error().message());
  return std::move(*pipeline);
}

// A 48 kHz stereo 16-bit WAV file of `mono`, both channels alike.
void write_wav(const fs::path& path, const std::vector<std::int16_t>& mono) {
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<std::uint32_t>(mono.size());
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
  for (const std::int16_t v : mono) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v));
  }
}

std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t frames) {
  std::vector<std::int16_t> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] =
        static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  }
  return out;
}

// Another program playing `wav` into the sink.
std::unique_ptr<velto::test::DetachedProcess> play(const PrivatePulse& pulse, const fs::path& wav) {
  return std::make_unique<velto::test::DetachedProcess>(std::vector<std::string>{"paplay", "-d", "cap", wav.string()},
                                                        std::vector<std::string>{"PULSE_SERVER=" + pulse.server()});
}

void wait_until_ended(const velto::test::DetachedProcess& player, std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (player.running() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
}

bool loud(std::span<const std::int16_t> pcm) {
  return std::ranges::any_of(pcm, [](std::int16_t s) { return std::abs(s) > 4000; });
}

// The onsets of loud sound: on the sink's monitor, read in 2 ms pieces (the
// instant the sink renders it), and in the road's decoded packets.
class Onsets {
 public:
  Onsets(const PrivatePulse& pulse, AudioPacketReceiver packets) : packets_(std::move(packets)) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(2'000, &spec));
    int error = 0;
    reference_ = pa_simple_new(pulse.server().c_str(), "velto-bench", PA_STREAM_RECORD, "cap.monitor", "reference",
                               &spec, nullptr, &attr, &error);
    if (reference_ == nullptr) throw std::runtime_error(pa_strerror(error));
    reference_reader_ = std::thread([this] {
      std::vector<std::int16_t> pcm(96 * 2);
      bool before = false;
      int error = 0;
      while (!done_ && pa_simple_read(reference_, pcm.data(), pcm.size() * 2, &error) == 0) {
        const auto at = Clock::now();
        const bool now = loud(pcm);
        if (now && !before) note(rendered_, at);
        before = now;
      }
    });
    receiver_ = std::thread([this] {
      OpusDecoder* decoder = opus_decoder_create(48000, 2, nullptr);
      std::vector<std::int16_t> pcm(960 * 2);
      bool before = false;
      while (!done_) {
        auto packet = packets_.recv_for(200ms);
        if (!packet) continue;
        const auto at = Clock::now();
        if (opus_decode(decoder, packet->data.data(), static_cast<opus_int32>(packet->data.size()), pcm.data(), 960,
                        0) != 960) {
          continue;
        }
        const bool now = loud(pcm);
        if (now && !before) note(heard_, at);
        before = now;
      }
      opus_decoder_destroy(decoder);
    });
  }
  ~Onsets() {
    done_ = true;
    receiver_.join();
    reference_reader_.join();
    pa_simple_free(reference_);
  }

  // Each rendered onset matched with the first heard one at or after it,
  // within `within`; a later one belongs to the next onset and means this
  // one went unheard. In ms.
  std::vector<double> latencies(double within_ms) {
    std::lock_guard lock(mutex_);
    std::vector<double> ms;
    std::size_t h = 0;
    for (const auto onset : rendered_) {
      while (h < heard_.size() && heard_[h] < onset) ++h;
      if (h == heard_.size()) break;
      const double gap = std::chrono::duration<double, std::milli>(heard_[h] - onset).count();
      if (gap > within_ms) continue;
      ms.push_back(gap);
      ++h;
    }
    return ms;
  }

 private:
  void note(std::vector<Clock::time_point>& list, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    list.push_back(at);
  }

  AudioPacketReceiver packets_;
  pa_simple* reference_ = nullptr;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> rendered_;
  std::vector<Clock::time_point> heard_;
  std::thread reference_reader_;
  std::thread receiver_;
};

void report(benchmark::State& state, const std::vector<double>& ms, int played) {
  state.counters["played"] = played;
  state.counters["heard"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = velto::bench::percentile(ms, 0.5);
  state.counters["p95_ms"] = velto::bench::percentile(ms, 0.95);
  state.counters["max_ms"] = ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end());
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

void AudioRoadLatency(benchmark::State& state) {
  PrivatePulse pulse;
  auto pipeline = start_loop(road_of(state));
  // A second of silence first (the capture and the sink settle), then the bursts.
  constexpr int bursts = 40;
  std::vector<std::int16_t> pattern(48000, 0);
  const auto burst = sine(1000, 16000, 960);
  for (int b = 0; b < bursts; ++b) {
    pattern.insert(pattern.end(), burst.begin(), burst.end());
    pattern.insert(pattern.end(), 12 * 960, 0);
  }
  const auto wav = pulse.dir() / "bursts.wav";
  write_wav(wav, pattern);
  for (auto _ : state) {
    Onsets onsets(pulse, *pipeline.take_packets());
    std::this_thread::sleep_for(500ms);
    const auto player = play(pulse, wav);
    wait_until_ended(*player, 60s);
    std::this_thread::sleep_for(300ms);
    report(state, onsets.latencies(130), bursts);
  }
  pipeline.stop();
}
BENCHMARK(AudioRoadLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void StreamStartLatency(benchmark::State& state) {
  PrivatePulse pulse;
  auto pipeline = start_loop(road_of(state));
  const auto wav = pulse.dir() / "start.wav";
  write_wav(wav, sine(1000, 16000, 48000 / 5));
  constexpr int starts = 20;
  for (auto _ : state) {
    Onsets onsets(pulse, *pipeline.take_packets());
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < starts; ++i) {
      const auto player = play(pulse, wav);
      wait_until_ended(*player, 30s);
      std::this_thread::sleep_for(200ms);
    }
    report(state, onsets.latencies(300), starts);
  }
  pipeline.stop();
}
BENCHMARK(StreamStartLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void AudioRoadCpu(benchmark::State& state) {
  PrivatePulse pulse;
  const auto players = static_cast<int>(state.range(1));
  std::vector<fs::path> tones;
  for (int i = 0; i < players; ++i) {
    tones.push_back(pulse.dir() / fmt::format("tone-{}.wav", i));
    write_wav(tones.back(), sine(440.0 * (i + 1), 8000 / std::max(players, 1), 48000 * 10));
  }
  auto pipeline = start_loop(road_of(state));
  auto packets = *pipeline.take_packets();
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done) {
      if (packets.recv_for(200ms)) ++received;
    }
  });
  std::this_thread::sleep_for(2s);  // the capture settles
  for (auto _ : state) {
    std::vector<std::unique_ptr<velto::test::DetachedProcess>> playing;
    for (const auto& tone : tones) playing.push_back(play(pulse, tone));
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
    for (const auto& player : playing) wait_until_ended(*player, 5s);
  }
  done = true;
  receiver.join();
  pipeline.stop();
}
BENCHMARK(AudioRoadCpu)->ArgsProduct({{0, 1}, {0, 1, 4}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
