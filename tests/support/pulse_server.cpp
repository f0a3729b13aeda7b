/*
 * Runs a private pulseaudio daemon for audio tests and gives them ways to make and measure tones.
 * The constructor starts the daemon with a 48 kHz stereo null sink and a unix socket under dir_,
 * then waits for that socket; pactl runs the pactl tool as a child process. tone_amplitude
 * measures one frequency in 48 kHz samples, and write_tone_wav writes a stereo sine as a 16-bit
 * PCM WAV file.
 */
#include "tests/support/pulse_server.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace velto::test {

using namespace std::chrono_literals;

PulseServer::PulseServer() {
  const auto run = dir_ / "run";
  const auto home = dir_ / "home";
  // HOME and XDG_RUNTIME_DIR below point into these folders, so the daemon keeps its state apart
  // from the user's.
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(home);
  const auto socket = run / "native";
  server_ = "unix:" + socket.string();
  // The sink is loaded before the socket, so a client that can connect finds it.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                               "--disable-shm=true", "-L",
                               "module-null-sink sink_name=cap format=s16le rate=48000 channels=2", "-L",
                               "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
      ChildOptions{.env = {"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + home.string()},
                   .output = dir_ / "pulseaudio.log"});
  // Throws if the socket does not appear within 10 s; the daemon's output stays in pulseaudio.log.
  if (!wait_for_path(socket, 10s)) throw std::runtime_error("pulseaudio did not come up");
}

void PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, ChildOptions{.env = {env()}});
  const auto status = child.wait_exit(10s);
  // A timeout and a non-zero status both throw.
  if (!status || *status != 0) throw std::runtime_error("pactl failed");
}

double tone_amplitude(std::span<const std::int16_t> samples, std::size_t stride, double frequency) {
  // stride picks one channel of interleaved samples: 2 reads every other sample, and 0 gives n =
  // 0.
  const std::size_t n = stride == 0 ? 0 : samples.size() / stride;
  // Fewer than two samples give 0, which also keeps the n - 1 in the window from being zero.
  if (n < 2) return 0;
  const double w = 2 * std::numbers::pi * frequency / 48000;
  // The Goertzel recurrence at the given frequency, assuming 48 kHz, run on Hann-windowed samples
  // scaled to ±1.
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0, weight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    weight += hann;
    const double s0 = hann * samples[i * stride] / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Dividing by the window sum and doubling gives the peak, so a 0.25 tone reads back as about
  // 0.25; the clamp keeps rounding from giving a negative power.
  return 2 * std::sqrt(std::max(power, 0.0)) / weight;
}

void write_tone_wav(const std::filesystem::path& path, double frequency, double peak, double seconds) {
  constexpr std::uint32_t rate = 48000;
  // For example 0.5 s gives 24000 frames and 96000 data bytes, 4 per frame for two 16-bit
  // channels.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) {
    // Written byte by byte, so the file is little-endian on any host.
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>(v >> 8));
  };
  const std::uint32_t data_bytes = frames * 4;
  out.write("RIFF", 4);
  // The RIFF size counts the 36 header bytes after this field plus the data.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(rate);
  // Byte rate and then block align, both for 4-byte stereo frames.
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = peak * std::sin(2 * std::numbers::pi * frequency * i / rate);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    u16(static_cast<std::uint16_t>(s));
    // The same sample goes to both channels.
    u16(static_cast<std::uint16_t>(s));
  }
}

}  // namespace velto::test
