#pragma once
// Short synthesised sweeps for viewers coming and going, each played on a
// thread "velto-sfx" of its own so that the caller never waits. Log target
// "velto::sfx".

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velto::platform {
class SoundPlayer;
}

namespace velto::app {

inline constexpr std::string_view kSfxTarget = "velto::sfx";
inline constexpr std::uint32_t kToneRate = 22050;

// Starts a "velto-sfx" thread that synthesises and plays the sweep, and
// returns at once. A thread that cannot start drops the tone silently.
void play_tone(float start_hz, float end_hz, float seconds);
void play_tone(std::shared_ptr<platform::SoundPlayer> player, float start_hz, float end_hz, float seconds);

// The whole WAV image of the sweep: the 44-byte header and 16-bit mono
// samples at 22,050 Hz.
std::vector<std::uint8_t> tone_wav(float start_hz, float end_hz, float seconds);

// The body of a tone thread: builds the image and plays it to the end.
void synth_tone(platform::SoundPlayer& player, float start_hz, float end_hz, float seconds);

}  // namespace velto::app
