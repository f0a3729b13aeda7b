#pragma once
// A PCM sink for the capture tests: records every block with the clock's
// time and plays the part of a reader that goes away, after a number of
// blocks or from a time on. Also the mix formats and packet bytes the tests
// hand a fake device.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "media/audio_wasapi.hpp"

namespace velto::test {

class PcmRecorder final : public media::PcmSink {
 public:
  struct Block {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };

  explicit PcmRecorder(const base::Clock& clock) : clock_(clock) {}

  // Writes fail once `blocks` were taken.
  PcmRecorder& close_after(std::size_t blocks) {
    max_blocks_ = blocks;
    return *this;
  }
  // Writes fail from `at` on.
  PcmRecorder& close_at(std::chrono::steady_clock::time_point at) {
    close_at_ = at;
    return *this;
  }

  bool write(std::span<const std::uint8_t> block) override {
    const auto now = clock_.now();
    if ((max_blocks_ && blocks.size() >= *max_blocks_) || (close_at_ && now >= *close_at_)) {
      ++refused;
      return false;
    }
    blocks.push_back(Block{now, std::vector<std::uint8_t>(block.begin(), block.end())});
    return true;
  }

  // Every byte taken, in order.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
    return all;
  }

  std::vector<Block> blocks;
  std::size_t refused = 0;

 private:
  const base::Clock& clock_;
  std::optional<std::size_t> max_blocks_;
  std::optional<std::chrono::steady_clock::time_point> close_at_;
};

// A device's mix format: 32-bit float in the extensible form, as shared-mode
// devices report it.
inline platform::WaveFormat float_format(std::uint32_t rate, std::uint16_t channels) {
  platform::WaveFormat f;
  f.format_tag = platform::wave_format_extensible;
  f.sub_format = platform::SubFormat::IeeeFloat;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 32;
  f.block_align = static_cast<std::uint16_t>(channels * 4);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.cb_size = 22;
  return f;
}

// A mix format of plain 16-bit PCM.
inline platform::WaveFormat s16_format(std::uint32_t rate, std::uint16_t channels) {
  platform::WaveFormat f;
  f.format_tag = platform::wave_format_pcm;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 16;
  f.block_align = static_cast<std::uint16_t>(channels * 2);
  f.avg_bytes_per_sec = rate * f.block_align;
  return f;
}

// Interleaved samples as the bytes of a packet.
inline std::vector<std::uint8_t> pcm_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}
inline std::vector<std::uint8_t> pcm_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}
// The s16le stream as samples.
inline std::vector<std::int16_t> s16_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

}  // namespace velto::test
