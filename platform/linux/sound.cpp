/*
 * Plays a WAV image held in memory through PulseAudio's simple API. read_wav checks the RIFF
 * header and walks the chunks to a sample spec plus a view into the caller's bytes. PulsePlayer
 * writes that view to a fresh playback stream and drains it before returning. Only 8-bit unsigned
 * or 16-bit little-endian PCM with 1 to 8 channels is accepted; anything else, or a server that
 * cannot be reached, makes the call return false.
 */
#include "platform/sound.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace velto::platform {

namespace {

// Little-endian reads with no bounds check: the chunk loop ensures at + 8 <= size before reading a
// header, and the fmt body is at least 16 bytes.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Compares exactly four bytes, so `name` must have at least four characters.
bool tag(std::span<const std::uint8_t> b, std::size_t at, std::string_view name) {
  return std::memcmp(b.data() + at, name.data(), 4) == 0;
}

struct PcmImage {
  pa_sample_spec spec;
  std::span<const std::uint8_t> samples;
};

// The PCM chunks of a RIFF/WAVE image: "fmt " then "data", walking any
// other chunk. Only integer PCM of 8 or 16 bits plays, as the simple player
// of the system does.
std::optional<PcmImage> read_wav(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || !tag(wav, 0, "RIFF") || !tag(wav, 8, "WAVE")) return std::nullopt;
  std::optional<pa_sample_spec> spec;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const auto size = le32(wav, at + 4);
    const auto body = at + 8;
    // Written as a subtraction so a huge size cannot overflow body + size; a chunk running past
    // the image rejects the whole file.
    if (size > wav.size() - body) return std::nullopt;
    if (tag(wav, at, "fmt ")) {
      // Format tag 1 is integer PCM. Channels sit at body offset 2, rate at 4 and bits at 14, all
      // inside the 16 bytes checked.
      if (size < 16 || le16(wav, body) != 1) return std::nullopt;
      const auto channels = le16(wav, body + 2);
      const auto rate = le32(wav, body + 4);
      const auto bits = le16(wav, body + 14);
      if (channels == 0 || channels > 8 || rate == 0 || (bits != 8 && bits != 16)) return std::nullopt;
      spec = pa_sample_spec{bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels)};
    } else if (tag(wav, at, "data")) {
      // A data chunk before any fmt chunk cannot be interpreted.
      if (!spec) return std::nullopt;
      return PcmImage{*spec, wav.subspan(body, size)};
    }
    // Chunks are padded to even length: a 7-byte chunk at 12 puts the next header at 12 + 8 + 7 +
    // 1 = 28.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

class PulsePlayer final : public SoundPlayer {
 public:
  bool play_sound_memory(std::span<const std::uint8_t> wav) override {
    const auto image = read_wav(wav);
    if (!image) return false;
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "Velto", PA_STREAM_PLAYBACK, nullptr, "sound effect", &image->spec, nullptr,
                                 nullptr, &error);
    if (!s) return false;
    // An empty data chunk skips the write but still drains. A failed write still drains and frees
    // the stream before false is returned.
    bool ok = image->samples.empty() || pa_simple_write(s, image->samples.data(), image->samples.size(), &error) == 0;
    // Like the system's synchronous player, return only once it has been heard.
    ok = pa_simple_drain(s, &error) == 0 && ok;
    pa_simple_free(s);
    return ok;
  }
};

}  // namespace

std::shared_ptr<SoundPlayer> system_sound_player() {
  static const auto player = std::make_shared<PulsePlayer>();
  return player;
}

}  // namespace velto::platform
