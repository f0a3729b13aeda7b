/*
 * Picks a packetizer by case-insensitive MIME type. Opus ignores max_payload, the video
 * packetizers raise it to at least kMinMaxPayload, and any other type yields null.
 */
#include "webrtc/rtp/packetizer.hpp"

#include "webrtc/rtp/codec.hpp"

namespace velto::webrtc::rtp {

std::unique_ptr<Packetizer> make_packetizer(std::string_view mime_type, std::size_t max_payload) {
  if (mime_equal(mime_type, "video/H264")) return std::make_unique<H264Packetizer>(max_payload);
  if (mime_equal(mime_type, "video/AV1")) return std::make_unique<Av1Packetizer>(max_payload);
  if (mime_equal(mime_type, "audio/opus")) return std::make_unique<OpusPacketizer>();
  return nullptr;
}

}  // namespace velto::webrtc::rtp
