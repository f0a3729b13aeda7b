/*
 * Seals and opens SRTP and SRTCP packets under one set of session keys. create takes ready session
 * keys and builds either an AES-GCM cipher, or an AES counter-mode cipher paired with HMAC-SHA1.
 * derive first turns a master key and salt into session keys under the RTP or RTCP labels, then
 * calls create. Each seal or open builds its IV from the stored salt, the SSRC and the caller's
 * index. Which optional members are set picks the path: gcm_ under GCM, ctr_ and hmac_ otherwise.
 */
#include "webrtc/srtp/packet_cipher.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "base/wire.hpp"

namespace velto::webrtc::srtp {

namespace {

// Salts are 12 bytes under GCM and 14 under AES-CM. AES-CM also has a 20-byte HMAC-SHA1 key and
// keeps 10 bytes of each tag.
constexpr std::size_t kGcmSaltSize = 12;
constexpr std::size_t kCmSaltSize = 14;
constexpr std::size_t kAuthKeySize = 20;
constexpr std::size_t kCmTagSize = 10;

// Key derivation labels: cipher key, authentication key, salt; RTCP's are three higher.
constexpr std::uint8_t kCipherLabel = 0;
constexpr std::uint8_t kAuthLabel = 1;
constexpr std::uint8_t kSaltLabel = 2;
// This is added to each label for RTCP keys, so RTCP's cipher, authentication and salt labels are
// 3, 4 and 5.
constexpr std::uint8_t kRtcpLabels = 3;

// Session keys while they are handed to OpenSSL; wiped when they go.
struct SessionKeys {
  // These arrays are sized for AES-CM. GCM uses only the first 12 salt bytes and none of the auth
  // bytes.
  std::array<std::byte, kAesKeySize> key{};
  std::array<std::byte, kCmSaltSize> salt{};
  std::array<std::byte, kAuthKeySize> auth{};
  ~SessionKeys() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(salt.data(), salt.size());
    OPENSSL_cleanse(auth.data(), auth.size());
  }
};

// Copies the header unless out already starts at in. For in-place sealing this skips a memcpy
// whose source and destination would be the same bytes.
void copy_header(std::span<const std::byte> in, std::size_t size, std::span<std::byte> out) {
  if (out.data() != in.data()) std::memcpy(out.data(), in.data(), size);
}

}  // namespace

// Under GCM, tag_size_ is AesGcm's tag size; otherwise it is the 10-byte truncated HMAC. A 12-byte
// GCM salt leaves the last two bytes of salt_ zero. create checks the salt size before this runs,
// so the copy stays within salt_.
PacketCipher::PacketCipher(SrtpProfile profile, std::span<const std::byte> salt)
    : profile_(profile), tag_size_(profile == SrtpProfile::AeadAes128Gcm ? AesGcm::kTagSize : kCmTagSize) {
  std::copy(salt.begin(), salt.end(), salt_.begin());
}

PacketCipher::~PacketCipher() { OPENSSL_cleanse(salt_.data(), salt_.size()); }

std::expected<PacketCipher, std::string> PacketCipher::create(SrtpProfile profile, Use use,
                                                              std::span<const std::byte, kAesKeySize> key,
                                                              std::span<const std::byte> salt,
                                                              std::span<const std::byte> auth_key) {
  const bool gcm = profile == SrtpProfile::AeadAes128Gcm;
  // Sizes must match the profile exactly: GCM takes a 12-byte salt and an empty auth key, AES-CM a
  // 14-byte salt and a 20-byte auth key. Anything else is refused before any cipher is built.
  if (salt.size() != (gcm ? kGcmSaltSize : kCmSaltSize) || auth_key.size() != (gcm ? 0 : kAuthKeySize)) {
    return std::unexpected(std::string("session key sizes do not fit the profile"));
  }
  PacketCipher cipher(profile, salt);
  if (gcm) {
    // Only GCM is built for one direction. Counter mode encrypts and decrypts with the same
    // operation, so the AES-CM path ignores use.
    auto made = AesGcm::create(key, use == Use::Seal ? AesGcm::Use::Seal : AesGcm::Use::Open);
    if (!made) return std::unexpected(made.error());
    cipher.gcm_.emplace(std::move(*made));
  } else {
    auto ctr = AesCtr::create(key);
    if (!ctr) return std::unexpected(ctr.error());
    auto hmac = HmacSha1::create(auth_key);
    if (!hmac) return std::unexpected(hmac.error());
    cipher.ctr_.emplace(std::move(*ctr));
    cipher.hmac_.emplace(std::move(*hmac));
  }
  return cipher;
}

std::expected<PacketCipher, std::string> PacketCipher::derive(SrtpProfile profile, Use use, Keys keys,
                                                              std::span<const std::byte> master) {
  const bool gcm = profile == SrtpProfile::AeadAes128Gcm;
  const auto salt_size = gcm ? kGcmSaltSize : kCmSaltSize;
  // The master must be exactly kAesKeySize key bytes followed by the profile's 12- or 14-byte
  // salt; the split below relies on that.
  if (master.size() != kAesKeySize + salt_size) return std::unexpected(std::string("master key size"));
  const auto master_key = master.first<kAesKeySize>();
  const auto master_salt = master.subspan(kAesKeySize);
  // RTCP keys use labels 3..5 and RTP keys use 0..2.
  const std::uint8_t base = keys == Keys::Rtcp ? kRtcpLabels : 0;
  SessionKeys session;
  const auto salt = std::span(session.salt).first(salt_size);
  const auto auth = std::span(session.auth).first(gcm ? 0 : kAuthKeySize);
  // Derives the cipher key, the salt and, under AES-CM only, the auth key; any failed derivation
  // fails the call. session's destructor wipes all three whether derive returns a cipher or an
  // error.
  if (!derive_session_key(master_key, master_salt, base + kCipherLabel, session.key) ||
      !derive_session_key(master_key, master_salt, base + kSaltLabel, salt) ||
      (!auth.empty() && !derive_session_key(master_key, master_salt, base + kAuthLabel, auth))) {
    return std::unexpected(std::string("key derivation failed"));
  }
  return create(profile, use, session.key, salt, auth);
}

std::array<std::byte, AesCtr::kIvSize> PacketCipher::iv(std::uint32_t ssrc, std::uint64_t index) const {
  // AES-CM: salt * 2^16 XOR SSRC * 2^64 XOR index * 2^16 in 16 bytes (the
  // last two count blocks). GCM: 00 00 || SSRC || index (ROC and sequence
  // number, or 0 and the SRTCP index) XOR the salt, in 12 bytes.
  std::array<std::byte, AesCtr::kIvSize> out{};
  // at is where the SSRC starts: byte 4 of 16 under AES-CM, byte 2 of 12 under GCM. The 48-bit
  // index follows it as a 16-bit high part and a 32-bit low part.
  const std::size_t at = profile_ == SrtpProfile::AeadAes128Gcm ? 2 : 4;
  base::wire::put_u32(out, at, ssrc);
  // Example: ROC 1 with sequence number 5 is index 0x10005. That writes 0 as the high part and
  // 0x00010005 as the low part.
  base::wire::put_u16(out, at + 4, static_cast<std::uint16_t>(index >> 32));
  base::wire::put_u32(out, at + 6, static_cast<std::uint32_t>(index));
  // All 14 salt bytes are XORed in. Under GCM the last two are zero and only the first 12 bytes
  // are used. Under AES-CM, bytes 14 and 15 stay zero for the block counter.
  for (std::size_t i = 0; i < salt_.size(); ++i) out[i] ^= salt_[i];
  return out;
}

// Computes the full HMAC-SHA1 of data followed by tail and keeps its first 10 bytes. Only the
// AES-CM paths call this, since hmac_ is set only there.
bool PacketCipher::mac80(std::span<const std::byte> data, std::span<const std::byte> tail, std::span<std::byte> out) {
  std::array<std::byte, HmacSha1::kSize> full;
  if (!hmac_->compute(data, tail, full)) return false;
  std::memcpy(out.data(), full.data(), kCmTagSize);
  return true;
}

bool PacketCipher::seal_rtp(std::span<const std::byte> in, std::size_t header_size, std::uint32_t ssrc,
                            std::uint64_t index, std::span<std::byte> out) {
  const auto size = in.size();
  copy_header(in, header_size, out);
  const auto payload = in.subspan(header_size);
  const auto counter = iv(ssrc, index);
  // GCM treats the header as additional data, encrypts the payload into out behind the header, and
  // writes the tag at out[size, size + tag_size()).
  if (gcm_) {
    return gcm_->seal(std::span(counter).first<AesGcm::kIvSize>(), out.first(header_size), {}, payload,
                      out.data() + header_size, out.subspan(size).first<AesGcm::kTagSize>());
  }
  // Encrypt, then authenticate the packet and the roll-over counter.
  if (!ctr_->apply(counter, payload, out.data() + header_size)) return false;
  // The MAC covers the encrypted packet, so encryption must come first. The ROC is the index
  // without its 16-bit sequence number: index 0x10005 gives ROC 1.
  std::array<std::byte, 4> roc;
  base::wire::put_u32(roc, 0, static_cast<std::uint32_t>(index >> 16));
  return mac80(out.first(size), roc, out.subspan(size, kCmTagSize));
}

PacketCipher::Opened PacketCipher::open_rtp(std::span<std::byte> packet, std::size_t header_size, std::uint32_t ssrc,
                                            std::uint64_t index) {
  // The caller guarantees a header and a tag are present; body_end is where the tag starts.
  const auto body_end = packet.size() - tag_size_;
  const auto payload = packet.subspan(header_size, body_end - header_size);
  const auto counter = iv(ssrc, index);
  // GCM checks the tag and decrypts the payload in place; its three results map one to one onto
  // Opened.
  if (gcm_) {
    const auto opened = gcm_->open(std::span(counter).first<AesGcm::kIvSize>(), packet.first(header_size), {}, payload,
                                   payload.data(), packet.subspan(body_end).first<AesGcm::kTagSize>());
    return opened == AesGcm::Opened::Ok ? Opened::Ok
                                        : (opened == AesGcm::Opened::Forged ? Opened::Forged : Opened::Failed);
  }
  std::array<std::byte, 4> roc;
  base::wire::put_u32(roc, 0, static_cast<std::uint32_t>(index >> 16));
  std::array<std::byte, kCmTagSize> tag;
  // AES-CM authenticates before decrypting, so a Forged packet comes back with its payload
  // untouched. Failed means the MAC or cipher call itself failed.
  if (!mac80(packet.first(body_end), roc, tag)) return Opened::Failed;
  // CRYPTO_memcmp takes as long wherever the tags differ.
  if (CRYPTO_memcmp(tag.data(), packet.data() + body_end, kCmTagSize) != 0) return Opened::Forged;
  return ctr_->apply(counter, payload, payload.data()) ? Opened::Ok : Opened::Failed;
}

// Example: a 100-byte packet keeps its word at 96 under GCM, and at 86 under AES-CM with its
// 10-byte tag.
std::size_t PacketCipher::index_word_offset(std::size_t size) const {
  return gcm_ ? size - kSrtcpIndexSize : size - tag_size_ - kSrtcpIndexSize;
}

bool PacketCipher::seal_rtcp(std::span<const std::byte> in, std::uint32_t ssrc, std::uint32_t index,
                             std::span<std::byte> out) {
  const auto size = in.size();
  // The first 8 bytes stay clear. The index must fit in 31 bits, since it is ORed under the E
  // flag.
  copy_header(in, kSrtcpClearSize, out);
  const auto body = in.subspan(kSrtcpClearSize);
  const auto counter = iv(ssrc, index);
  std::array<std::byte, kSrtcpIndexSize> word;
  base::wire::put_u32(word, 0, kSrtcpEncrypted | index);
  if (gcm_) {
    // header || encrypted body || tag || E and index; the word is also additional data.
    if (!gcm_->seal(std::span(counter).first<AesGcm::kIvSize>(), out.first(kSrtcpClearSize), word, body,
                    out.data() + kSrtcpClearSize, out.subspan(size).first<AesGcm::kTagSize>())) {
      return false;
    }
    std::memcpy(out.data() + size + AesGcm::kTagSize, word.data(), word.size());
    return true;
  }
  // header || encrypted body || E and index || tag over all before it.
  if (!ctr_->apply(counter, body, out.data() + kSrtcpClearSize)) return false;
  // Under AES-CM the word goes right after the body, and the MAC covers header, encrypted body and
  // word, so the word is authenticated too.
  std::memcpy(out.data() + size, word.data(), word.size());
  return mac80(out.first(size + kSrtcpIndexSize), {}, out.subspan(size + kSrtcpIndexSize, kCmTagSize));
}

PacketCipher::Opened PacketCipher::open_rtcp(std::span<std::byte> packet, std::uint32_t ssrc, std::uint32_t word) {
  const auto size = packet.size();
  // The E flag is split off, so the IV is built from the 31-bit index alone.
  const bool encrypted = (word & kSrtcpEncrypted) != 0;
  const auto counter = iv(ssrc, word & ~kSrtcpEncrypted);
  // word_bytes is the word as it sits in the packet. GCM authenticates it as additional data.
  const auto word_at = index_word_offset(size);
  const auto word_bytes = std::span<const std::byte>(packet.subspan(word_at, kSrtcpIndexSize));
  if (gcm_) {
    // The GCM layout is header, body, tag, word, so the tag starts 4 + tag size bytes before the
    // end.
    const auto body_end = size - kSrtcpIndexSize - AesGcm::kTagSize;
    const auto tag = packet.subspan(body_end).first<AesGcm::kTagSize>();
    const auto iv12 = std::span(counter).first<AesGcm::kIvSize>();
    // Unencrypted, the whole packet in front of the tag is additional data.
    const auto clear = encrypted ? kSrtcpClearSize : body_end;
    // When the packet is not encrypted, body is empty and open only verifies the tag.
    const auto body = packet.subspan(clear, body_end - clear);
    const auto opened = gcm_->open(iv12, packet.first(clear), word_bytes, body, body.data(), tag);
    return opened == AesGcm::Opened::Ok ? Opened::Ok
                                        : (opened == AesGcm::Opened::Forged ? Opened::Forged : Opened::Failed);
  }
  // Under AES-CM, everything before the tag is authenticated, word included; a mismatch returns
  // Forged before anything is decrypted.
  const auto authenticated = size - kCmTagSize;
  std::array<std::byte, kCmTagSize> tag;
  if (!mac80(packet.first(authenticated), {}, tag)) return Opened::Failed;
  if (CRYPTO_memcmp(tag.data(), packet.data() + authenticated, kCmTagSize) != 0) return Opened::Forged;
  // An unencrypted packet is finished once it is authentic.
  if (!encrypted) return Opened::Ok;
  // The encrypted body lies between the clear 8-byte header and the word.
  const auto body = packet.subspan(kSrtcpClearSize, word_at - kSrtcpClearSize);
  return ctr_->apply(counter, body, body.data()) ? Opened::Ok : Opened::Failed;
}

}  // namespace velto::webrtc::srtp
