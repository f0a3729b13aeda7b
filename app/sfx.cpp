/*
 * Builds a linear pitch sweep as an in-memory 16-bit mono WAV image and plays it on a detached
 * thread for each tone. play_tone hands the player and the parameters to a new thread, whose body
 * synth_tone calls tone_wav and passes the bytes to the player; a failed playback is only logged
 * at debug level.
 */
#include "app/sfx.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "platform/sound.hpp"

namespace velto::app {

namespace {

// Little-endian, low byte first, as the RIFF format requires.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

std::vector<std::uint8_t> tone_wav(float start_hz, float end_hz, float seconds) {
  // All synthesis arithmetic is single precision, as the cues were tuned.
  const auto n = static_cast<std::uint32_t>(std::max(seconds * static_cast<float>(kToneRate), 1.0f));
  const std::uint32_t data_len = 2 * n;
  std::vector<std::uint8_t> wav;
  wav.reserve(44 + data_len);
  put_tag(wav, "RIFF");
  // The RIFF size counts everything after this field: the 36 remaining header bytes plus the
  // samples.
  put_u32(wav, 36 + data_len);
  put_tag(wav, "WAVE");
  put_tag(wav, "fmt ");
  put_u32(wav, 16);
  put_u16(wav, 1);  // integer PCM
  put_u16(wav, 1);  // one channel
  put_u32(wav, kToneRate);
  // Byte rate and block alignment, both from two bytes per mono sample.
  put_u32(wav, kToneRate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  put_tag(wav, "data");
  put_u32(wav, data_len);

  constexpr float two_pi = 6.2831855f;
  const float count = static_cast<float>(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const float fj = static_cast<float>(j);
    const float t = fj / count;
    // A linear fade-in over the first tenth of the samples, then a linear fade-out that reaches
    // zero at the end.
    const float envelope = t < 0.1f ? t / 0.1f : std::max((1.0f - t) / 0.9f, 0.0f);
    const float frequency = t * (end_hz - start_hz) + start_hz;
    // The current frequency times the elapsed time, not an accumulated
    // phase: the heard pitch runs on to 2 * end_hz - start_hz.
    const float argument = frequency * fj / static_cast<float>(kToneRate) * two_pi;
    // The peak level is 0.32 of full scale.
    const float value = std::clamp(std::sin(argument) * envelope * 0.32f, -1.0f, 1.0f);
    const float scaled = std::clamp(value * 32767.0f, -32768.0f, 32767.0f);
    put_u16(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return wav;
}

void synth_tone(platform::SoundPlayer& player, float start_hz, float end_hz, float seconds) {
  const auto wav = tone_wav(start_hz, end_hz, seconds);
  if (!player.play_sound_memory(wav)) base::log::debug(kSfxTarget, "sfx: {}", "playsound");
}

void play_tone(std::shared_ptr<platform::SoundPlayer> player, float start_hz, float end_hz, float seconds) {
  // The thread holds its own share of the player, so the player lives until the tone has finished.
  auto thread = base::spawn_thread("velto-sfx", [player = std::move(player), start_hz, end_hz, seconds] {
    synth_tone(*player, start_hz, end_hz, seconds);
  });
  // Detached: nothing waits for it, and the process end does not join it.
  if (thread) thread->detach();
}

void play_tone(float start_hz, float end_hz, float seconds) {
  play_tone(platform::system_sound_player(), start_hz, end_hz, seconds);
}

}  // namespace velto::app
