#pragma once
// A private PulseAudio server for a test: its own runtime and home folders,
// one null sink "cap" (48 kHz stereo s16le) as the default sink, anonymous
// access on a Unix socket in the test's folder; stopped by its pid.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::test {

class PulseServer {
 public:
  // Throws when the server does not come up.
  PulseServer();
  // "unix:<socket>", the value for PULSE_SERVER.
  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // Runs `pactl <args>` against this server; throws when it fails.
  void pactl(const std::vector<std::string>& args) const;
  // The environment entry clients of this server need.
  std::string env() const { return "PULSE_SERVER=" + server_; }
  // Ends the server now, as a crash of the user's sound server would.
  void stop() { daemon_.reset(); }

 private:
  TempDir dir_{"velto-pulse"};
  std::string server_;
  std::unique_ptr<ChildProcess> daemon_;
};

// The amplitude (of full scale, 0 to 1) of a tone of `frequency` in
// 16-bit samples at 48 kHz, taking every `stride`-th sample (2: the left
// channel of a stereo run), by Goertzel over a Hann window.
double tone_amplitude(std::span<const std::int16_t> samples, std::size_t stride, double frequency);

// A WAV file of a sine tone on both channels: 48 kHz, 16-bit, `peak` of full scale.
void write_tone_wav(const std::filesystem::path& path, double frequency, double peak, double seconds);

}  // namespace velto::test
