#pragma once
// Sample packetizers: one encoded frame in, its RTP payloads out. A track
// packetizes each frame once; every viewer's RtpStream then writes its own
// headers around the same payloads.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "webrtc/rtp/packetized_frame.hpp"

namespace velto::webrtc::rtp {

// Room for the RTP header, the transport-wide sequence number extension and
// the SRTP tag inside a 1,280-byte IPv6 minimum MTU path.
inline constexpr std::size_t kDefaultMaxPayload = 1200;
// Smallest limit a video packetizer accepts (smaller ones count as this).
inline constexpr std::size_t kMinMaxPayload = 16;
// Frames above this are refused: no encoder of ours makes one, and payload
// offsets are 32-bit.
inline constexpr std::size_t kMaxFrameSize = 64 * 1024 * 1024;

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // `keyframe` is the encoder's flag for the frame. Fails on bytes that do
  // not parse as the codec's frame format; an empty result sends nothing.
  virtual std::expected<PacketizedFrame, base::Error> packetize(SharedBytes frame, bool keyframe) const = 0;
};

// RFC 6184 packetization mode 1 from Annex-B input: single NAL unit packets
// and FU-A; the marker on the access unit's last packet.
class H264Packetizer final : public Packetizer {
 public:
  explicit H264Packetizer(std::size_t max_payload = kDefaultMaxPayload);
  std::expected<PacketizedFrame, base::Error> packetize(SharedBytes frame, bool keyframe) const override;

 private:
  std::size_t max_payload_;
};

// The AV1 RTP payload format from a temporal unit of low-overhead OBUs
// (with or without obu_has_size_field): temporal delimiters, tile lists and
// padding dropped, size fields removed and lengths written in the
// aggregation form, N set on a key frame that carries a sequence header.
class Av1Packetizer final : public Packetizer {
 public:
  explicit Av1Packetizer(std::size_t max_payload = kDefaultMaxPayload);
  std::expected<PacketizedFrame, base::Error> packetize(SharedBytes frame, bool keyframe) const override;

 private:
  std::size_t max_payload_;
};

// RFC 7587: one Opus packet per RTP packet, never cut (an Opus packet is at
// most 1,275 bytes per frame); the marker stays clear.
class OpusPacketizer final : public Packetizer {
 public:
  std::expected<PacketizedFrame, base::Error> packetize(SharedBytes frame, bool keyframe) const override;
};

// The packetizer for a MIME type ("video/H264", "video/AV1", "audio/opus";
// case-insensitive), or null for one this stack does not packetize.
std::unique_ptr<Packetizer> make_packetizer(std::string_view mime_type, std::size_t max_payload = kDefaultMaxPayload);

}  // namespace velto::webrtc::rtp
