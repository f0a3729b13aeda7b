/*
 * Wraps a libopus encoder handle as a move-only owner. create builds and configures the handle and
 * returns an encoder only when every call succeeded. Moves pass the handle on and leave null
 * behind, and the destructor frees whatever handle is still held.
 */
#include "media/opus_encoder.hpp"

#include <opus.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velto::media {

namespace {
std::string opus_text(std::string_view call, int code) { return fmt::format("{}: {}", call, opus_strerror(code)); }
}  // namespace

std::expected<OpusEncoder, MediaError> OpusEncoder::create(const OpusSettings& settings) {
  int error = OPUS_OK;
  ::OpusEncoder* raw = opus_encoder_create(settings.sample_rate, settings.channels, settings.application, &error);
  // A handle returned together with an error code is destroyed before failing, so it is not left
  // allocated.
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return std::unexpected(
        MediaError::message(fmt::format("opus encoder: {}", opus_text("opus_encoder_create", error))));
  }
  // The wrapper is built before the two ctl calls, so an early return frees the handle through the
  // destructor.
  OpusEncoder encoder(raw, settings.channels);
  if (const int rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(settings.bitrate)); rc != OPUS_OK) {
    return std::unexpected(MediaError::message(fmt::format("opus bitrate: {}", opus_text("opus_encoder_ctl", rc))));
  }
  if (const int rc = opus_encoder_ctl(raw, OPUS_SET_VBR(settings.vbr ? 1 : 0)); rc != OPUS_OK) {
    return std::unexpected(MediaError::message(fmt::format("opus vbr: {}", opus_text("opus_encoder_ctl", rc))));
  }
  return encoder;
}

OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)), channels_(other.channels_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  if (this != &other) {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    channels_ = other.channels_;
  }
  return *this;
}

OpusEncoder::~OpusEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

std::expected<std::size_t, std::string> OpusEncoder::encode(std::span<const std::int16_t> pcm, int frame_size,
                                                            std::span<std::uint8_t> out) {
  // libopus reads frame_size × channels samples whatever the span holds.
  if (frame_size < 0 || pcm.size() < static_cast<std::size_t>(frame_size) * static_cast<std::size_t>(channels_)) {
    return std::unexpected(opus_text("opus_encode", OPUS_BAD_ARG));
  }
  // out's length is clamped to the largest opus_int32, because libopus takes the limit as a 32-bit
  // count.
  const auto max_bytes = static_cast<opus_int32>(std::min<std::size_t>(out.size(), 0x7FFFFFFF));
  const opus_int32 n = opus_encode(encoder_, pcm.data(), frame_size, out.data(), max_bytes);
  // A negative result is a libopus error code; zero or more is the packet length written into out.
  if (n < 0) return std::unexpected(opus_text("opus_encode", n));
  return static_cast<std::size_t>(n);
}

}  // namespace velto::media
