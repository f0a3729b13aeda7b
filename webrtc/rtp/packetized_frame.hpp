#pragma once
// One encoded frame cut into RTP payloads, once for every viewer of a track.
// A payload is a list of pieces: bytes the packetizer generated (payload
// headers, OBU headers, lengths) and slices of the frame itself, which is
// shared, never copied. Each viewer's packet then differs only in its RTP
// header, written by its own RtpStream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "webrtc/rtp/shared_bytes.hpp"

namespace velto::webrtc::rtp {

class PacketizedFrame {
 public:
  PacketizedFrame() = default;
  explicit PacketizedFrame(SharedBytes frame) : frame_(std::move(frame)) {}

  std::size_t payload_count() const { return payloads_.size(); }
  bool marker(std::size_t index) const { return payloads_[index].marker; }
  std::size_t payload_size(std::size_t index) const { return payloads_[index].size; }
  // The pieces of one payload in order; valid as long as this object.
  std::vector<std::span<const std::byte>> pieces(std::size_t index) const;
  // The same into `out` (emptied first), so that a sender reuses one list.
  void pieces(std::size_t index, std::vector<std::span<const std::byte>>& out) const;
  // The payload's bytes joined (tests, debugging).
  std::vector<std::byte> payload_bytes(std::size_t index) const;

  // Building, used by the packetizers.
  void begin_payload();
  void add_generated(std::span<const std::byte> bytes);
  void add_generated(std::byte byte) { add_generated(std::span<const std::byte>(&byte, 1)); }
  void add_frame_slice(std::size_t offset, std::size_t size);  // within the frame
  void end_payload(bool marker);

 private:
  struct Piece {
    bool generated;
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Payload {
    std::uint32_t first_piece;
    std::uint32_t piece_count;
    std::uint32_t size;
    bool marker;
  };
  SharedBytes frame_;
  std::vector<std::byte> generated_;
  std::vector<Piece> pieces_;
  std::vector<Payload> payloads_;
};

}  // namespace velto::webrtc::rtp
