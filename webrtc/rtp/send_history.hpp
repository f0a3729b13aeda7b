#pragma once
// The packets recently sent on one SSRC, kept to answer NACKs (RFC 4585
// 6.2.1) with the same packet again. Bounded: a ring indexed by sequence
// number, so a newer packet replaces the one 'capacity' numbers older, and
// sequence numbers wrap from 65535 to 0 without a break.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velto::webrtc::rtp {

class SendHistory {
 public:
  // `capacity` is rounded up to a power of two in 16..32768, so that it
  // divides 65536 and the ring lines up across the wrap.
  explicit SendHistory(std::size_t capacity = 1024);

  std::size_t capacity() const { return capacity_; }
  // Keeps a copy of a packet as it went out, under its sequence number. The
  // connection keeps the protected bytes: a resend must be byte for byte
  // the first send, since protecting a changed packet under the same SSRC
  // and sequence number reuses the AES-GCM nonce.
  void store(std::uint16_t sequence_number, std::span<const std::byte> packet);
  // The packet sent with that sequence number, if it is still kept: the
  // newest packet stored with it, no older than `capacity` numbers behind
  // the newest one stored.
  std::optional<std::span<const std::byte>> find(std::uint16_t sequence_number) const;
  void clear();

 private:
  struct Slot {
    bool used = false;
    std::uint16_t sequence_number = 0;
    std::vector<std::byte> bytes;
  };
  std::optional<std::size_t> index_of(std::uint16_t sequence_number) const;

  std::size_t capacity_;
  // Made at the first store: a connection that never sends (a viewer that
  // joins and never answers) costs no slots.
  std::vector<Slot> slots_;
  std::optional<std::uint16_t> newest_;
  std::size_t longest_ = 0;  // the longest packet stored
};

}  // namespace velto::webrtc::rtp
