// The whole sound road on the Linux back end against a real PulseAudio
// server of the test's own: a tone played into the default sink comes back
// out of the pipeline's Opus packets at its frequency and level, on the
// process-loopback road and on the whole-output road it falls back to; a
// sink that plays nothing yields one silence block a second on the latter;
// the player shows up as an audio session and in the process snapshot.
// Process loopback leaves out the program's own tree (or Discord's) and
// hears the rest, follows the streams that come and go, and gives silence
// when nothing plays.

#include <opus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "media/audio_discord.hpp"
#include "media/audio_pipeline.hpp"
#include "platform/child_process.hpp"
#include "platform/linux/audio.hpp"
#include "tests/media/fake_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace velto::media {
namespace {

namespace p = velto::platform;
using namespace std::chrono_literals;

constexpr auto patience = 10s;
constexpr double tone_hz = 1000;
constexpr double tone_peak = 0.25;  // -12 dBFS

class PulseAudioRoad : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PULSE_SERVER", server.server().c_str(), 1); }

  void start(p::linux_backend::ProcessLoopback loopback = p::linux_backend::ProcessLoopback::Available) {
    AudioSettings settings;
    settings.audio = "loop";
    auto services = CaptureServices::system();
    services.audio = p::linux_backend::make_pulse_loopback_audio(services.processes, loopback);
    pipeline.emplace(start_audio_pipeline(false, settings, services));
    ASSERT_TRUE(*pipeline) << (*pipeline).error().message();
    packets = (**pipeline).take_packets();
    decoder = opus_decoder_create(48000, 2, nullptr);
  }

  void TearDown() override {
    if (pipeline && *pipeline) (**pipeline).stop();
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    ::unsetenv("PULSE_SERVER");
  }

  // The next packet, decoded.
  std::vector<std::int16_t> next_pcm() {
    auto packet = packets->recv_for(patience);
    EXPECT_TRUE(packet);
    if (!packet) return {};
    std::vector<std::int16_t> pcm(960 * 2);
    EXPECT_EQ(
        opus_decode(decoder, packet->data.data(), static_cast<opus_int32>(packet->data.size()), pcm.data(), 960, 0),
        960);
    return pcm;
  }

  static double rms(const std::vector<std::int16_t>& samples, std::size_t step) {
    double sum = 0;
    for (std::size_t i = 0; i < samples.size(); i += step) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(samples.size() / step));
  }

  test::LogCapture log;
  test::PulseServer server;
  std::optional<std::expected<AudioPipeline, MediaError>> pipeline;
  std::optional<AudioPacketReceiver> packets;
  OpusDecoder* decoder = nullptr;
};

// The two roads: process loopback that leaves the program out, and the
// whole output, as a system without process loopback has it.
struct RoadCase {
  const char* name;
  p::linux_backend::ProcessLoopback loopback;
  std::vector<std::string> log_after_activation;
};

class SoundRoad : public PulseAudioRoad, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(SoundRoad, ATonePlayedComesBackAtItsFrequencyAndLevel) {
  ASSERT_NO_FATAL_FAILURE(start(GetParam().loopback));
  const auto wav = server.folder() / "tone.wav";
  test::write_tone_wav(wav, tone_hz, tone_peak, 4);
  // Another program's sound, which both roads hear.
  test::DetachedProcess player({"paplay", "-d", "cap", wav.string()}, {server.env()});

  // Skip what came before the tone and its first moments, then keep half a second.
  std::vector<std::int16_t> left;
  int loud = 0;
  for (int i = 0; i < 1000 && left.size() < 24000; ++i) {
    const auto pcm = next_pcm();
    if (pcm.empty()) break;
    if (rms(pcm, 2) < 1000) continue;
    if (++loud <= 10) continue;
    for (std::size_t s = 0; s < pcm.size(); s += 2) left.push_back(pcm[s]);
  }
  ASSERT_EQ(left.size(), 24000u) << "half a second of the tone";

  // Frequency from the sign changes, level as RMS against a sine's peak / √2.
  int crossings = 0;
  for (std::size_t i = 1; i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  const double frequency = crossings / 2.0 / 0.5;
  EXPECT_NEAR(frequency, tone_hz, 10);
  const double level = rms(left, 1);
  const double expected = tone_peak * 32767 / std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(level / expected), 0.0, 1.0) << level;

  // The player owns an audio session on the sink and is in the process snapshot.
  auto system = CaptureServices::system();
  const auto sessions = audio_session_pids(*system.audio);
  EXPECT_NE(std::ranges::find(sessions, static_cast<std::uint32_t>(player.pid())), sessions.end());
  const auto snapshot = snapshot_processes(*system.processes);
  const auto entry = std::ranges::find(snapshot, static_cast<std::uint32_t>(player.pid()), &ProcessEntry::pid);
  ASSERT_NE(entry, snapshot.end());
  // Named by its executable: paplay is a link to pacat.
  EXPECT_EQ(entry->name, std::filesystem::canonical("/proc/" + std::to_string(player.pid()) + "/exe").filename());
  EXPECT_NE(entry->parent_pid, static_cast<std::uint32_t>(::getpid())) << "started outside the test's tree";

  std::vector<std::string> lines{"process-loopback activate pid=" + std::to_string(::getpid()) +
                                 " mode=PROCESS_LOOPBACK_MODE(1) blob=12"};
  lines.insert(lines.end(), GetParam().log_after_activation.begin(), GetParam().log_after_activation.end());
  EXPECT_EQ(test::messages_of(log, wasapi_log_target), lines);
}

INSTANTIATE_TEST_SUITE_P(Roads, SoundRoad,
                         ::testing::Values(RoadCase{"ProcessLoopback",
                                                    p::linux_backend::ProcessLoopback::Available,
                                                    {"wasapi process-loopback exclude self (all outputs)"}},
                                           RoadCase{"WholeOutput",
                                                    p::linux_backend::ProcessLoopback::Absent,
                                                    {
                                                        "exclude self failed (ActivateAudioInterfaceAsync: Not "
                                                        "implemented (0x80004001))",
                                                        "process loopback unavailable; default render device",
                                                        "wasapi loopback default 48000 Hz 2 ch 32 bit tag=65534",
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseAudioRoad, OnTheWholeOutputASinkThatPlaysNothingGivesOneSilenceBlockASecond) {
  // A suspended sink's monitor delivers nothing at all.
  server.pactl({"suspend-sink", "cap", "1"});
  ASSERT_NO_FATAL_FAILURE(start(p::linux_backend::ProcessLoopback::Absent));
  EXPECT_TRUE(std::ranges::all_of(next_pcm(), [](std::int16_t s) { return s == 0; }));
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    const auto pcm = next_pcm();
    EXPECT_TRUE(std::ranges::all_of(pcm, [](std::int16_t s) { return s == 0; }));
  }
  // Two more packets take at least a second each: a lower bound holds on any machine.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1500ms);
}

// The loopback client of the Linux back end on its own: the monitor stream
// is read by the thread that uses it, also while it waits on an event.
class PulseMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PULSE_SERVER", server.server().c_str(), 1);
    audio = platform::linux_backend::make_pulse_loopback_audio();
  }
  void TearDown() override { ::unsetenv("PULSE_SERVER"); }

  void open() {
    auto enumerator = audio->create_device_enumerator();
    ASSERT_TRUE(enumerator);
    auto device = (*enumerator)->get_default_audio_endpoint(p::DataFlow::Render, p::DeviceRole::Multimedia);
    ASSERT_TRUE(device) << device.error().message();
    auto activated = (*device)->activate_audio_client();
    ASSERT_TRUE(activated);
    client = std::move(*activated);
    auto mix = client->get_mix_format();
    ASSERT_TRUE(mix && *mix);
    ASSERT_EQ(client->initialize(p::ShareMode::Shared, p::audclnt_streamflags_loopback, 0, 0, **mix), p::hresult::ok);
    auto event_made = audio->create_event();
    ASSERT_TRUE(event_made);
    event = *event_made;
    ASSERT_EQ(client->set_event_handle(event), p::hresult::ok);
    auto capture_made = client->get_capture_client();
    ASSERT_TRUE(capture_made);
    capture = std::move(*capture_made);
    ASSERT_EQ(client->start(), p::hresult::ok);
  }

  test::PulseServer server;
  std::shared_ptr<p::LoopbackAudio> audio;
  std::unique_ptr<p::AudioClient> client;
  std::shared_ptr<p::AudioEvent> event;
  std::unique_ptr<p::AudioCaptureClient> capture;
};

TEST_F(PulseMonitor, TheEventIsSignalledWhenTheMonitorHasData) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A running null sink renders silence all the time; each wait sees more of it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(event->wait(patience)) << i;
    auto frames = capture->get_next_packet_size();
    ASSERT_TRUE(frames);
    EXPECT_GT(*frames, 0u);
    while (frames && *frames > 0) {
      auto buffer = capture->get_buffer();
      ASSERT_TRUE(buffer);
      EXPECT_EQ(capture->release_buffer(buffer->frames), p::hresult::ok);
      frames = capture->get_next_packet_size();
    }
  }
}

TEST_F(PulseMonitor, ASetFromAnotherThreadEndsAWaitOnTheServer) {
  server.pactl({"suspend-sink", "cap", "1"});
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(event->wait(50ms)) << "a suspended sink delivers nothing";
  // The waiter reads the server meanwhile; the set must still end its wait,
  // long before the wait's own limit.
  constexpr auto limit = 120s;
  const auto start = std::chrono::steady_clock::now();
  std::thread setter([&] { event->set(); });
  EXPECT_TRUE(event->wait(limit));
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit / 2);
  EXPECT_EQ(capture->get_next_packet_size().value_or(1), 0u);
}

TEST_F(PulseMonitor, AServerThatGoesAwayInvalidatesTheStream) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(event->wait(patience));
  server.stop();
  // What came before is read out first; then the stream is gone.
  std::expected<std::uint32_t, p::WinError> frames = 0u;
  for (int i = 0; i < 1000 && frames; ++i) {
    frames = capture->get_next_packet_size();
    if (frames && *frames > 0) {
      auto buffer = capture->get_buffer();
      ASSERT_TRUE(buffer);
      (void)capture->release_buffer(buffer->frames);
    }
  }
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().code, static_cast<std::uint32_t>(p::hresult::device_invalidated));
  EXPECT_NE(client->stop(), p::hresult::ok);
}

TEST_F(PulseMonitor, TheProcessLoopbackEndsWithTheServer) {
  auto activated = activate_process_loopback(*audio, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(activated) << activated.error();
  auto started = start_loopback_client(*audio, std::move(*activated));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->event->wait(patience));
  server.stop();
  std::expected<std::uint32_t, p::WinError> frames = 0u;
  for (int i = 0; i < 1000 && frames; ++i) {
    (void)started->event->wait(10ms);
    frames = started->capture->get_next_packet_size();
    if (frames && *frames > 0) {
      auto buffer = started->capture->get_buffer();
      ASSERT_TRUE(buffer);
      (void)started->capture->release_buffer(buffer->frames);
    }
  }
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().code, static_cast<std::uint32_t>(p::hresult::device_invalidated));
  EXPECT_TRUE(frames.error().message().starts_with("PulseAudio: ")) << frames.error().message();
  EXPECT_NE(started->client->stop(), p::hresult::ok);
}

// An activation the back end refuses, with its reason.
struct RefusalCase {
  const char* name;
  p::linux_backend::ProcessLoopback loopback;
  std::vector<std::uint8_t> blob;  // empty: the program's own parameters
  bool unreachable_server = false;
  std::string message_start;
};

class ActivationRefused : public PulseMonitor, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ActivationRefused, WithItsReason) {
  const auto& c = GetParam();
  std::optional<test::ScopedEnv> elsewhere;
  if (c.unreachable_server) elsewhere.emplace("PULSE_SERVER", ("unix:" + (server.folder() / "none").string()).c_str());
  auto refusing = p::linux_backend::make_pulse_loopback_audio(p::linux_backend::make_proc_snapshots(), c.loopback);
  std::string message;
  if (c.blob.empty()) {
    auto activated = activate_process_loopback(*refusing, static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(activated);
    message = activated.error();
  } else {
    class Unused final : public p::ActivateCompletionHandler {
      p::HResult activate_completed(p::ActivateAudioInterfaceOperation&) override { return p::hresult::ok; }
    };
    auto operation = refusing->activate_audio_interface_async(
        p::virtual_audio_device_process_loopback, p::PropVariantBlob{p::vt_blob, c.blob}, std::make_shared<Unused>());
    ASSERT_FALSE(operation);
    message = operation.error().message();
  }
  EXPECT_TRUE(message.starts_with(c.message_start)) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ActivationRefused,
    ::testing::Values(RefusalCase{"AServerThatCannotBeReached",
                                  p::linux_backend::ProcessLoopback::Available,
                                  {},
                                  true,
                                  "ActivateAudioInterfaceAsync: Element not found. PulseAudio: "},
                      RefusalCase{"NoProcessLoopback",
                                  p::linux_backend::ProcessLoopback::Absent,
                                  {},
                                  false,
                                  "ActivateAudioInterfaceAsync: Not implemented (0x80004001)"},
                      // Type 1, pid 1, mode 0: the mode that keeps only the tree.
                      RefusalCase{
                          "TheModeThatKeepsOnlyATree",
                          p::linux_backend::ProcessLoopback::Available,
                          {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
                          false,
                          "Not implemented PulseAudio: only leaving a process tree out is done here (0x80004001)"},
                      RefusalCase{"AShortBlob",
                                  p::linux_backend::ProcessLoopback::Available,
                                  {1, 0, 0, 0, 1, 0},
                                  false,
                                  "The parameter is incorrect. (0x80070057)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the capture thread writes, read by the test as it comes. Closing it
// makes the capture's next write fail, which ends the thread.
class Collected {
 public:
  bool append(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const auto samples = test::s16_samples(bytes);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    grew_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Forgets what came so far: what comes next was captured from about now on.
  void skip_to_now() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  // The next `frames` stereo frames; empty when they do not come within `limit`.
  std::vector<std::int16_t> next(std::size_t frames, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!grew_.wait_for(lock, limit, [&] { return samples_.size() >= frames * 2; })) return {};
    std::vector<std::int16_t> out(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable grew_;
  std::deque<std::int16_t> samples_;
  bool closed_ = false;
};

class ToCollected final : public PcmSink {
 public:
  explicit ToCollected(Collected& to) : to_(to) {}
  bool write(std::span<const std::uint8_t> block) override { return to_.append(block); }

 private:
  Collected& to_;
};

// The capture thread's body on the system's services, against the test's
// server, with players of tones at frequencies of their own.
class LeavingOut : public ::testing::Test {
 protected:
  static constexpr double peak = 0.15;
  static constexpr double heard = 0.05;         // a played tone measures about `peak`
  static constexpr double absent = 0.01;        // what a left-out tone may leak at most
  static constexpr std::size_t window = 24000;  // 0.5 s

  void SetUp() override { ::setenv("PULSE_SERVER", server.server().c_str(), 1); }
  void TearDown() override {
    collected.close();
    if (capture.joinable()) capture.join();
    ::unsetenv("PULSE_SERVER");
  }

  std::filesystem::path tone(double hz, double seconds) {
    const auto wav = server.folder() / fmt::format("tone-{}.wav", hz);
    test::write_tone_wav(wav, hz, peak, seconds);
    return wav;
  }
  std::vector<std::string> play_args(double hz, double seconds) {
    return {"paplay", "-d", "cap", tone(hz, seconds).string()};
  }
  // A player whose executable is named as a Discord client's.
  std::unique_ptr<test::DetachedProcess> discord(double hz, double seconds) {
    const auto exe = server.folder() / "Discord.exe";
    std::filesystem::copy_file(std::filesystem::canonical(p::find_in_path("pacat").value()), exe,
                               std::filesystem::copy_options::overwrite_existing);
    return std::make_unique<test::DetachedProcess>(
        std::vector<std::string>{exe.string(), "--playback", "--file-format=wav", "-d", "cap",
                                 tone(hz, seconds).string()},
        std::vector<std::string>{server.env()});
  }

  void start(bool exclude_discord) {
    capture = std::thread([this, exclude_discord] {
      run_wasapi_capture(CaptureServices::system(), std::make_unique<ToCollected>(collected), exclude_discord);
    });
  }

  // Until every one of `pids` owns a stream on the server.
  bool playing(const std::vector<pid_t>& pids) {
    auto audio = p::linux_backend::make_pulse_loopback_audio();
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto sessions = audio_session_pids(*audio);
      if (std::ranges::all_of(pids, [&](pid_t pid) {
            return std::ranges::find(sessions, static_cast<std::uint32_t>(pid)) != sessions.end();
          })) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The first window of `frames` in which `hz` is heard, within `limit`; empty when none.
  std::vector<std::int16_t> window_with(double hz, std::size_t frames = window, std::chrono::seconds limit = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      auto pcm = collected.next(frames, limit);
      if (pcm.empty()) return {};
      if (test::tone_amplitude(pcm, 2, hz) > heard) return pcm;
    }
    return {};
  }

  test::LogCapture log;
  test::PulseServer server;
  Collected collected;
  std::thread capture;
};

struct LeaveOutCase {
  const char* name;
  bool exclude_discord;
  bool own_heard;
  bool discord_heard;
  std::string bound;  // the log line of the binding, before the pid
};

class LeavingOutTrees : public LeavingOut, public ::testing::WithParamInterface<LeaveOutCase> {};

TEST_P(LeavingOutTrees, OnlyTheOneTreeIsLeftOut) {
  const auto& c = GetParam();
  constexpr double own_hz = 440, other_hz = 1000, discord_hz = 1700, server_hz = 2500;
  // A child of the test is in the program's own tree; the others are not.
  test::ChildProcess own(play_args(own_hz, 60), test::ChildOptions{.env = {server.env()}});
  test::DetachedProcess other(play_args(other_hz, 60), {server.env()});
  const auto discord_player = discord(discord_hz, 60);
  // The server's own generator: a stream that names no process.
  server.pactl({"load-module", "module-sine", "sink=cap", fmt::format("frequency={}", server_hz)});
  ASSERT_TRUE(playing({own.pid(), other.pid(), discord_player->pid()}));

  start(c.exclude_discord);
  const auto pcm = window_with(other_hz);
  ASSERT_FALSE(pcm.empty()) << "another program is heard";
  const auto expect_heard = [&](double hz, bool heard_it, const char* what) {
    const double amplitude = test::tone_amplitude(pcm, 2, hz);
    if (heard_it) {
      EXPECT_GT(amplitude, heard) << what;
    } else {
      EXPECT_LT(amplitude, absent) << what;
    }
  };
  expect_heard(own_hz, c.own_heard, "the program's own tree");
  expect_heard(discord_hz, c.discord_heard, "Discord");
  expect_heard(server_hz, true, "a stream without a process");
  const auto pid = c.exclude_discord ? discord_player->pid() : ::getpid();
  EXPECT_TRUE(log.contains(fmt::format("{}{}", c.bound, c.exclude_discord ? std::to_string(pid) : ""))) << c.bound;
  EXPECT_EQ(log.count("process loopback unavailable"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LeavingOutTrees,
                         ::testing::Values(LeaveOutCase{"TheProgramItself", false, false, true,
                                                        "wasapi process-loopback exclude self (all outputs)"},
                                           LeaveOutCase{"Discord", true, true, false,
                                                        "wasapi process-loopback exclude discord-browser pid="}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LeavingOut, StreamsAreFollowedAsTheyComeAndGoAndSilenceFillsTheRest) {
  // Nothing plays, the sink does not even render: silence comes all the
  // same, at the real rate (the whole-output road would give one block a second).
  server.pactl({"suspend-sink", "cap", "1"});
  start(false);
  auto quiet = collected.next(48000, 20s);
  ASSERT_EQ(quiet.size(), 96000u) << "a second of silence";
  EXPECT_TRUE(std::ranges::all_of(quiet, [](std::int16_t s) { return s == 0; }));
  server.pactl({"suspend-sink", "cap", "0"});

  constexpr double long_hz = 1000, short_hz = 1700;
  test::DetachedProcess long_player(play_args(long_hz, 60), {server.env()});
  ASSERT_FALSE(window_with(long_hz, 4800).empty()) << "a program that starts mid-capture is heard";
  test::DetachedProcess short_player(play_args(short_hz, 1), {server.env()});
  ASSERT_FALSE(window_with(short_hz, 4800).empty()) << "a second one too";

  // The short one ends: the capture goes on with the long one alone.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (short_player.running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(short_player.running());
  collected.skip_to_now();
  (void)collected.next(9600, 20s);  // what was under way when it ended
  const auto after = collected.next(window, 20s);
  ASSERT_EQ(after.size(), window * 2);
  EXPECT_GT(test::tone_amplitude(after, 2, long_hz), heard);
  EXPECT_LT(test::tone_amplitude(after, 2, short_hz), absent);

  // And once nothing plays, silence again.
  long_player.stop();
  collected.skip_to_now();
  (void)collected.next(9600, 20s);
  quiet = collected.next(48000, 20s);
  ASSERT_EQ(quiet.size(), 96000u);
  EXPECT_TRUE(std::ranges::all_of(quiet, [](std::int16_t s) { return s == 0; }));
}

}  // namespace
}  // namespace velto::media
