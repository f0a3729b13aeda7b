#pragma once
// The SRTP protection profiles the DTLS handshake may agree on, and the
// master keys it derives for them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::webrtc::srtp {

// RFC 5764 and RFC 7714 profiles, in the order we prefer them.
enum class SrtpProfile : std::uint8_t {
  AeadAes128Gcm,    // SRTP_AEAD_AES_128_GCM: 16-byte key, 12-byte salt, 16-byte tag
  Aes128CmSha1_80,  // SRTP_AES128_CM_SHA1_80: 16-byte key, 14-byte salt, 10-byte tag
};

// The profile's name as the use_srtp extension and OpenSSL spell it ("SRTP_AEAD_AES_128_GCM").
std::string_view srtp_profile_name(SrtpProfile profile);
std::size_t srtp_master_key_length(SrtpProfile profile);
std::size_t srtp_master_salt_length(SrtpProfile profile);

// The master keys of one DTLS association, each the key followed by the salt.
// `local` protects what we send, `remote` unprotects what the peer sends.
// The bytes are wiped when the object goes; debug() never shows them.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
  std::vector<std::byte> local;
  std::vector<std::byte> remote;

  SrtpKeys() = default;
  SrtpKeys(SrtpProfile profile, std::vector<std::byte> local, std::vector<std::byte> remote);
  SrtpKeys(const SrtpKeys&) = default;
  SrtpKeys(SrtpKeys&&) noexcept = default;
  SrtpKeys& operator=(const SrtpKeys& other);
  SrtpKeys& operator=(SrtpKeys&& other) noexcept;
  ~SrtpKeys();

  // SrtpKeys(SRTP_AEAD_AES_128_GCM, local=28 bytes, remote=28 bytes)
  std::string debug() const;
};

}  // namespace velto::webrtc::srtp
