#pragma once
// The packet transforms of one session key set: SRTP (RFC 3711 AES-CM with
// HMAC-SHA1-80, RFC 7714 AEAD_AES_128_GCM) or SRTCP, for one direction, at
// a packet index the caller has worked out. Streams, indices and replays are
// SrtpSession's; this only seals and opens.
//
// Sizes are the caller's to check: the spans given are the exact packets,
// at least a header (and, to open, the trailer) long.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "webrtc/srtp/srtp_cipher.hpp"
#include "webrtc/srtp/srtp_keys.hpp"

namespace velto::webrtc::srtp {

// The SRTCP word behind the encrypted part: the E flag (the packet is
// encrypted) and the 31-bit index.
inline constexpr std::size_t kSrtcpIndexSize = 4;
inline constexpr std::uint32_t kSrtcpEncrypted = 0x80000000;
// The RTCP header that stays in the clear: the common header and the sender's SSRC.
inline constexpr std::size_t kSrtcpClearSize = 8;

class PacketCipher {
 public:
  enum class Use : std::uint8_t { Seal, Open };
  enum class Opened : std::uint8_t { Ok, Forged, Failed };

  // The labels of RFC 3711's key derivation.
  enum class Keys : std::uint8_t { Rtp, Rtcp };

  // From session keys: the cipher key, the salt (14 bytes for AES-CM, 12 for
  // GCM) and the authentication key (20 bytes, AES-CM only).
  static std::expected<PacketCipher, std::string> create(SrtpProfile profile, Use use,
                                                         std::span<const std::byte, kAesKeySize> key,
                                                         std::span<const std::byte> salt,
                                                         std::span<const std::byte> auth_key);
  // From a master key followed by its master salt.
  static std::expected<PacketCipher, std::string> derive(SrtpProfile profile, Use use, Keys keys,
                                                         std::span<const std::byte> master);

  PacketCipher(PacketCipher&&) noexcept = default;
  PacketCipher& operator=(PacketCipher&&) noexcept = default;
  ~PacketCipher();

  std::size_t tag_size() const { return tag_size_; }

  // SRTP. `in` is the plain packet with a header of header_size bytes; `out`
  // receives in.size() + tag_size() bytes and may start at in.data().
  bool seal_rtp(std::span<const std::byte> in, std::size_t header_size, std::uint32_t ssrc, std::uint64_t index,
                std::span<std::byte> out);
  // `packet` is header, encrypted payload and tag. When Ok, the plain packet
  // is packet[0, size - tag_size()).
  Opened open_rtp(std::span<std::byte> packet, std::size_t header_size, std::uint32_t ssrc, std::uint64_t index);

  // SRTCP, always encrypted: `out` receives in.size() + kSrtcpIndexSize +
  // tag_size() bytes and may start at in.data().
  bool seal_rtcp(std::span<const std::byte> in, std::uint32_t ssrc, std::uint32_t index, std::span<std::byte> out);
  // `word` is the packet's E flag and index (read at index_word_offset). When
  // Ok, the plain packet is packet[0, size - kSrtcpIndexSize - tag_size()).
  Opened open_rtcp(std::span<std::byte> packet, std::uint32_t ssrc, std::uint32_t word);
  // Where an SRTCP packet of `size` bytes keeps its E flag and index: behind
  // the tag under GCM, in front of it under AES-CM.
  std::size_t index_word_offset(std::size_t size) const;

 private:
  PacketCipher(SrtpProfile profile, std::span<const std::byte> salt);
  // The IV of (ssrc, index) for this profile: the salt with the SSRC and the
  // 48-bit index XORed in where the profile puts them.
  std::array<std::byte, AesCtr::kIvSize> iv(std::uint32_t ssrc, std::uint64_t index) const;
  // The 80-bit HMAC-SHA1 tag of data || tail, into out.
  bool mac80(std::span<const std::byte> data, std::span<const std::byte> tail, std::span<std::byte> out);

  SrtpProfile profile_;
  std::size_t tag_size_;
  std::array<std::byte, 14> salt_{};
  std::optional<AesCtr> ctr_;
  std::optional<HmacSha1> hmac_;
  std::optional<AesGcm> gcm_;
};

}  // namespace velto::webrtc::srtp
