// Packets from a hostile peer into SRTP and SRTCP unprotect. The first input
// byte picks the profile (bit 0) and RTP or RTCP (bit 1); the rest is the
// packet. The keys are fixed so that seeds can be real protected packets.
// Beyond not crashing: a packet that passes comes back shorter by exactly the
// trailer, and the same bytes a second time are a replay.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "webrtc/srtp/srtp_session.hpp"

namespace {

using namespace velto::webrtc;

// The receiver's remote key is what the seeds were protected with.
std::vector<std::byte> fixed_key(std::size_t length, int seed) {
  std::vector<std::byte> key(length);
  for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::byte>(seed + 31 * i);
  return key;
}

std::unique_ptr<srtp::SrtpSession> receiver(srtp::SrtpProfile profile) {
  const auto length = srtp::srtp_master_key_length(profile) + srtp::srtp_master_salt_length(profile);
  auto made = srtp::SrtpSession::create(srtp::SrtpKeys(profile, fixed_key(length, 1), fixed_key(length, 2)));
  return made ? std::move(*made) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto profile = data[0] & 1 ? srtp::SrtpProfile::Aes128CmSha1_80 : srtp::SrtpProfile::AeadAes128Gcm;
  const bool rtcp = (data[0] & 2) != 0;
  // A fresh session each time, so that a seed is never refused as a replay.
  auto session = receiver(profile);
  if (!session) return 0;
  const std::vector<std::byte> input(reinterpret_cast<const std::byte*>(data) + 1,
                                     reinterpret_cast<const std::byte*>(data) + size);
  auto unprotect = [&](std::vector<std::byte> packet) {
    return rtcp ? session->unprotect_rtcp(packet) : session->unprotect_rtp(packet);
  };
  const auto first = unprotect(input);
  if (!first) return 0;
  const auto trailer = rtcp ? session->rtcp_overhead() : session->rtp_overhead();
  if (*first + trailer != input.size()) __builtin_trap();
  const auto again = unprotect(input);
  if (again || again.error().kind() != srtp::SrtpError::Kind::Replay) __builtin_trap();
  return 0;
}
