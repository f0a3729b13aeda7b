#pragma once
// One libopus encoder, owned: created with its settings and destroyed with
// the object. Used by one thread at a time.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "media/video.hpp"

struct OpusEncoder;  // libopus

namespace velto::media {

inline constexpr int opus_application_restricted_lowdelay = 2051;

struct OpusSettings {
  std::int32_t sample_rate = 48000;
  int channels = 2;
  int application = opus_application_restricted_lowdelay;
  std::int32_t bitrate = 128000;  // bit/s
  bool vbr = false;               // off: every packet has the same size
};

class OpusEncoder {
 public:
  // opus_encoder_create, then the bitrate request, then the VBR request;
  // fails with "opus encoder: {}", "opus bitrate: {}" or "opus vbr: {}",
  // each holding the failing call's name and libopus's text for its code.
  static std::expected<OpusEncoder, MediaError> create(const OpusSettings& settings);

  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder();

  // Encodes `frame_size` frames of interleaved 16-bit samples (at least
  // frame_size × channels of them) into `out`: the packet's length, or
  // "opus_encode: {}" with libopus's text.
  std::expected<std::size_t, std::string> encode(std::span<const std::int16_t> pcm, int frame_size,
                                                 std::span<std::uint8_t> out);

 private:
  OpusEncoder(::OpusEncoder* encoder, int channels) : encoder_(encoder), channels_(channels) {}
  ::OpusEncoder* encoder_ = nullptr;
  int channels_ = 0;
};

}  // namespace velto::media
