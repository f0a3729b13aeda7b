#pragma once
// Playing a WAV image from memory (PlaySoundA with SND_MEMORY | SND_NODEFAULT).

#include <cstdint>
#include <memory>
#include <span>

namespace velto::platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Plays the whole image and returns when it has finished; false on failure.
  virtual bool play_sound_memory(std::span<const std::uint8_t> wav) = 0;
};

// The system's player (PulseAudio on Linux).
std::shared_ptr<SoundPlayer> system_sound_player();

}  // namespace velto::platform
