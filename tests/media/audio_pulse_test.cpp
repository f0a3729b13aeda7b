// The whole sound road on the Linux back end against a real PulseAudio
// server of the test's own: a tone played into the default sink comes back
// out of the pipeline's Opus packets at its frequency and level; a sink
// that plays nothing yields one silence block a second; the player shows
// up as an audio session and in the process snapshot.

#include <opus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "media/audio_discord.hpp"
#include "media/audio_pipeline.hpp"
#include "platform/linux/audio.hpp"
#include "tests/media/fake_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pulse_server.hpp"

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

  void start() {
    AudioSettings settings;
    settings.audio = "loop";
    pipeline.emplace(start_audio_pipeline(false, settings, CaptureServices::system()));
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

TEST_F(PulseAudioRoad, ATonePlayedComesBackAtItsFrequencyAndLevel) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto wav = server.folder() / "tone.wav";
  test::write_tone_wav(wav, tone_hz, tone_peak, 4);
  test::ChildProcess player({"paplay", "-d", "cap", wav.string()}, test::ChildOptions{.env = {server.env()}});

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
  EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));

  EXPECT_EQ(
      test::messages_of(log, wasapi_log_target),
      (std::vector<std::string>{
          "process-loopback activate pid=" + std::to_string(::getpid()) + " mode=PROCESS_LOOPBACK_MODE(1) blob=12",
          "exclude self failed (ActivateAudioInterfaceAsync: Not implemented (0x80004001))",
          "process loopback unavailable; default render device",
          "wasapi loopback default 48000 Hz 2 ch 32 bit tag=65534",
      }));
}

TEST_F(PulseAudioRoad, ASinkThatPlaysNothingGivesOneSilenceBlockASecond) {
  // A suspended sink's monitor delivers nothing at all.
  server.pactl({"suspend-sink", "cap", "1"});
  ASSERT_NO_FATAL_FAILURE(start());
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

}  // namespace
}  // namespace velto::media
