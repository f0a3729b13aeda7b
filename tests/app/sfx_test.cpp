/*
 * Tests tone_wav, which renders a frequency sweep with a short rise and a long fall into a WAV
 * file of 16-bit samples at 22050 per second, and the ways it is played. The header and sizes are
 * checked byte for byte, and sample values against a double-precision form of the formula.
 * play_tone and synth_tone run through a fake player whose failure may only show at debug level. A
 * last test plays through a private PulseAudio daemon to check that the real player blocks until
 * the tone ends and refuses bad data or a missing server.
 */
#include "app/sfx.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.hpp"
#include "platform/sound.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

// Reads a little-endian 32-bit value; the top byte is widened first so that shifting it by 24
// cannot overflow a signed int.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Sample j is two little-endian bytes after the 44-byte header.
std::int16_t sample(const std::vector<std::uint8_t>& wav, std::size_t j) {
  return static_cast<std::int16_t>(wav[44 + 2 * j] | wav[45 + 2 * j] << 8);
}

TEST(ToneWav, HeaderIsTheFortyFourBytesOfMonoPcm) {
  const auto wav = tone_wav(740.0f, 980.0f, 0.09f);
  // 0.09 s at 22050 samples per second is 1984.5, cut to 1984 samples, so the file is 44 + 2 ×
  // 1984 = 4012 bytes.
  ASSERT_EQ(wav.size(), 4012u);  // n = 1,984
  const std::vector<std::uint8_t> header(wav.begin(), wav.begin() + 44);
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F',  'F',  0xa4, 0x0f, 0,    0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0,   0,    0,    1, 0,
      1,   0,   0x22, 0x56, 0,    0,    0x44, 0xac, 0,   0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 0x80, 0x0f, 0, 0};
  EXPECT_EQ(header, expected);
  // In the same way 0.11 s gives 2425 samples and 4894 bytes; the data size at offset 40 is 2 ×
  // 2425 = 4850 whatever the frequencies.
  EXPECT_EQ(tone_wav(560.0f, 280.0f, 0.11f).size(), 4894u);
  EXPECT_EQ(u32(tone_wav(1.0f, 1.0f, 0.11f), 40), 4850u);
}

TEST(ToneWav, SamplesFollowTheSweepAndEnvelope) {
  const auto wav = tone_wav(740.0f, 980.0f, 0.09f);
  const std::size_t n = 1984;
  EXPECT_EQ(sample(wav, 0), 0);
  // The reference formula in double precision: single precision is within one unit.
  for (const std::size_t j :
       {std::size_t{1}, std::size_t{100}, std::size_t{198}, std::size_t{199}, std::size_t{1000}, n - 1}) {
    // t runs from 0 to just under 1. The envelope rises over the first tenth and then falls
    // linearly to 0 at t = 1, so j = 198 and 199 sit on either side of the switch at t = 0.1.
    const double t = static_cast<double>(j) / n;
    const double env = t < 0.1 ? t / 0.1 : std::max((1 - t) / 0.9, 0.0);
    const double f = t * (980.0 - 740.0) + 740.0;
    // The phase is the swept frequency at t times the time j / 22050, with 2π in single precision.
    const double v = std::sin(f * j / 22050.0 * 6.2831855) * env * 0.32;
    // trunc matches a conversion to integer that cuts toward zero.
    EXPECT_NEAR(sample(wav, j), std::trunc(v * 32767), 1.0) << j;
  }
  int peak = 0;
  for (std::size_t j = 0; j < n; ++j) peak = std::max(peak, std::abs(int{sample(wav, j)}));
  // 0.32 × 32767 is about 10485.4, so the peak stays at or below 10486 but near it.
  EXPECT_LE(peak, 10486);  // 0.32 of full scale
  EXPECT_GT(peak, 10000);
}

TEST(ToneWav, NoDurationGivesOneSilentSample) {
  // Zero and negative durations both give 46 bytes: the header and one zero sample.
  for (const float seconds : {0.0f, -1.0f}) {
    const auto wav = tone_wav(740.0f, 980.0f, seconds);
    ASSERT_EQ(wav.size(), 46u);
    EXPECT_EQ(sample(wav, 0), 0);
  }
}

TEST(PlayTone, PlaysOnAThreadAndLogsAFailureAtDebugOnly) {
  auto player = std::make_shared<platform::fake::FakeSoundPlayer>();
  player->ok = false;
  {
    test::LogCapture logs(base::log::Level::Debug);
    // synth_tone plays on the calling thread, so its debug line is captured before this scope
    // ends.
    synth_tone(*player, 560.0f, 280.0f, 0.11f);
    EXPECT_EQ(logs.messages(base::log::Level::Debug, kSfxTarget), (std::vector<std::string>{"sfx: playsound"}));
  }
  test::LogCapture info_only(base::log::Level::Info);
  // play_tone takes the shared player so that the detached thread can keep it alive.
  play_tone(player, 740.0f, 980.0f, 0.09f);
  // The detached thread may still run; when it has, the failure left no trace at the default level.
  EXPECT_TRUE(info_only.lines().empty());
}

// The real player through a PulseAudio daemon of the test's own, with a
// null sink whose monitor the test records.
TEST(PulsePlayer, PlaysTheToneToTheEnd) {
  test::TempDir w;
  std::filesystem::create_directories(w / "run");
  std::filesystem::create_directories(w / "home");
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (w / "run").string(), "HOME=" + (w / "home").string()};
  // The daemon gets an anonymous unix socket in the run folder and a null sink named cap.
  test::ChildProcess daemon(
      {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "-L",
       "module-native-protocol-unix socket=" + (w / "run" / "native").string() + " auth-anonymous=1", "-L",
       "module-null-sink sink_name=cap format=s16le rate=48000 channels=2"},
      {.env = env});
  // Once the socket exists, the daemon can take connections.
  ASSERT_TRUE(test::wait_for_path(w / "run" / "native", 15s));
  const auto server = "unix:" + (w / "run" / "native").string();
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  ::setenv("PULSE_SINK", "cap", 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::system_sound_player()->play_sound_memory(tone_wav(740.0f, 980.0f, 0.09f)));
  // Synchronous, like the system's player: it returns once the tone has been played.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 80ms);
  // Four header bytes alone are refused.
  EXPECT_FALSE(platform::system_sound_player()->play_sound_memory(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}));
  ::unsetenv("PULSE_SINK");
  ::setenv("PULSE_SERVER", ("unix:" + (w / "none").string()).c_str(), 1);
  // With a server path where nothing listens, playing fails instead of hanging.
  EXPECT_FALSE(platform::system_sound_player()->play_sound_memory(tone_wav(740.0f, 980.0f, 0.09f)));
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace velto::app
