/*
 * Names the SRTP profiles, gives the master key and salt sizes of each, and keeps SrtpKeys' bytes
 * from outliving the object. Each assignment and the destructor overwrite the old local and remote
 * bytes with OPENSSL_cleanse before letting them go. Copy and move construction are defaulted, so
 * only assignment and destruction wipe.
 */
#include "webrtc/srtp/srtp_keys.hpp"

#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace velto::webrtc::srtp {

namespace {

// Cleansing comes first because clear() alone keeps the capacity, and the bytes would stay in it.
void wipe(std::vector<std::byte>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

std::string_view srtp_profile_name(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
  }
  return "SRTP_UNKNOWN";
}

// Every profile here has a 16-byte master key, so the profile is not read.
std::size_t srtp_master_key_length(SrtpProfile) { return 16; }

// With the 16-byte key, that makes 28 bytes per direction for GCM and 30 for the CM-SHA1 profile.
std::size_t srtp_master_salt_length(SrtpProfile profile) { return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

SrtpKeys::SrtpKeys(SrtpProfile profile, std::vector<std::byte> local, std::vector<std::byte> remote)
    : profile(profile), local(std::move(local)), remote(std::move(remote)) {}

SrtpKeys& SrtpKeys::operator=(const SrtpKeys& other) {
  // The self check matters: without it, wipe() would empty the source before it is copied.
  if (this == &other) return *this;
  wipe(local);
  wipe(remote);
  profile = other.profile;
  local = other.local;
  remote = other.remote;
  return *this;
}

SrtpKeys& SrtpKeys::operator=(SrtpKeys&& other) noexcept {
  if (this == &other) return *this;
  wipe(local);
  wipe(remote);
  profile = other.profile;
  local = std::move(other.local);
  remote = std::move(other.remote);
  return *this;
}

SrtpKeys::~SrtpKeys() {
  wipe(local);
  wipe(remote);
}

std::string SrtpKeys::debug() const {
  return fmt::format("SrtpKeys({}, local={} bytes, remote={} bytes)", srtp_profile_name(profile), local.size(),
                     remote.size());
}

}  // namespace velto::webrtc::srtp
