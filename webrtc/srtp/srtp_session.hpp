#pragma once
// SRTP and SRTCP protection for one DTLS association: what we send is
// protected with the local key, what the peer sends is unprotected with the
// remote key. Any number of SSRCs share the keys in each direction.
//
// Threads: one owner thread (the engine thread); no locks inside.
// Packets are protected in place: the buffer must leave room behind the
// packet for the trailer (rtp_overhead() / rtcp_overhead(), at most
// kMaxRtpOverhead / kMaxRtcpOverhead).
//
// Resends: protecting the same SSRC and sequence number again is allowed, so
// that a NACKed packet can be sent once more, while it is within the replay
// window of the newest one. The resend must carry the same bytes as the first
// send (header included): under the AES-GCM profile a second packet with the
// same index but another header reuses the nonce.
//
// Keys: each session key (SRTP and SRTCP, each direction) is derived once and
// kept inside its OpenSSL contexts for the session's life; a packet only sets
// its IV. Everything is wiped when the session goes.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "webrtc/srtp/srtp_error.hpp"
#include "webrtc/srtp/srtp_keys.hpp"

namespace velto::webrtc::srtp {

class SrtpSession {
 public:
  // Largest trailer of any profile: the 16-byte GCM tag for RTP; for RTCP the
  // 4-byte SRTCP index word and the tag.
  static constexpr std::size_t kMaxRtpOverhead = 16;
  static constexpr std::size_t kMaxRtcpOverhead = 20;

  // Inbound packets may arrive this far out of order (in packets) and still be accepted.
  static constexpr std::size_t kReplayWindow = 1024;

  static std::expected<std::unique_ptr<SrtpSession>, SrtpError> create(const SrtpKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return profile_; }
  std::size_t rtp_overhead() const;
  std::size_t rtcp_overhead() const;

  // Protects the packet in buffer[0, size) in place; returns the protected size.
  // NoRoom when buffer.size() < size + overhead, BadPacket when it is no RTP/RTCP packet.
  std::expected<std::size_t, SrtpError> protect_rtp(std::span<std::byte> buffer, std::size_t size);
  std::expected<std::size_t, SrtpError> protect_rtcp(std::span<std::byte> buffer, std::size_t size);

  // Checks and decrypts a received packet in place; returns the plain size.
  // Auth and Replay are the peer's bad bytes: drop the packet. After an
  // error the packet's bytes may have changed.
  std::expected<std::size_t, SrtpError> unprotect_rtp(std::span<std::byte> packet);
  std::expected<std::size_t, SrtpError> unprotect_rtcp(std::span<std::byte> packet);

 private:
  struct Directions;
  SrtpSession(SrtpProfile profile, std::unique_ptr<Directions> directions);

  SrtpProfile profile_;
  std::unique_ptr<Directions> directions_;
};

}  // namespace velto::webrtc::srtp
