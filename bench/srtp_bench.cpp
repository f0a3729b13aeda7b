// SRTP protect throughput for 1,200-byte RTP packets (the size a video
// packetizer fills), for both profiles the handshake may agree on.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "webrtc/srtp/srtp_session.hpp"

namespace {

using velto::webrtc::srtp::SrtpKeys;
using velto::webrtc::srtp::SrtpProfile;
using velto::webrtc::srtp::SrtpSession;

constexpr std::size_t kPacketSize = 1200;

std::vector<std::byte> random_key(SrtpProfile profile) {
  std::vector<std::byte> key(velto::webrtc::srtp::srtp_master_key_length(profile) +
                             velto::webrtc::srtp::srtp_master_salt_length(profile));
  velto::base::fill_random(key);
  return key;
}

void protect_rtp(benchmark::State& state, SrtpProfile profile) {
  auto session = SrtpSession::create(SrtpKeys(profile, random_key(profile), random_key(profile)));
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  std::vector<std::byte> plain(kPacketSize);
  velto::base::fill_random(plain);
  plain[0] = std::byte{0x80};
  plain[1] = std::byte{96};
  std::vector<std::byte> buffer(kPacketSize + SrtpSession::kMaxRtpOverhead);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    // A fresh sequence number each time, as a sender does; the copy stands for the packetizer's write.
    std::memcpy(buffer.data(), plain.data(), kPacketSize);
    buffer[2] = static_cast<std::byte>(sequence >> 8);
    buffer[3] = static_cast<std::byte>(sequence);
    ++sequence;
    auto size = (*session)->protect_rtp(buffer, kPacketSize);
    if (!size) {
      state.SkipWithError(size.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(protect_rtp, aes128_cm_sha1_80, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_CAPTURE(protect_rtp, aead_aes128_gcm, SrtpProfile::AeadAes128Gcm);

}  // namespace
