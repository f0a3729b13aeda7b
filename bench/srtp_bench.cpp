// SRTP protect per 1,200-byte RTP packet (the size a video packetizer fills),
// for both profiles the handshake may agree on: ours beside libsrtp2 in the
// same run. `allocs_per_packet` counts the heap allocations of one protect
// (malloc, calloc and realloc of the whole process, OpenSSL's and libsrtp's
// included).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "tests/support/libsrtp_oracle.hpp"
#include "webrtc/srtp/srtp_session.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
}

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Every allocation of the process passes here first.
extern "C" void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}

namespace {

using velto::test::LibSrtp;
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

std::vector<std::byte> plain_packet() {
  std::vector<std::byte> plain(kPacketSize);
  velto::base::fill_random(plain);
  plain[0] = std::byte{0x80};
  plain[1] = std::byte{96};
  return plain;
}

// A fresh sequence number each time, as a sender does; the copy stands for the packetizer's write.
void next_packet(std::byte* buffer, const std::vector<std::byte>& plain, std::uint16_t& sequence) {
  std::memcpy(buffer, plain.data(), kPacketSize);
  buffer[2] = static_cast<std::byte>(sequence >> 8);
  buffer[3] = static_cast<std::byte>(sequence);
  ++sequence;
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
  const auto packets = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs_per_packet"] =
      packets > 0 ? static_cast<double>(allocations.load() - allocations_before) / packets : 0;
}

void ours(benchmark::State& state, SrtpProfile profile) {
  auto session = SrtpSession::create(SrtpKeys(profile, random_key(profile), random_key(profile)));
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return;
  }
  const auto plain = plain_packet();
  std::vector<std::byte> buffer(kPacketSize + SrtpSession::kMaxRtpOverhead);
  std::uint16_t sequence = 0;
  const auto before = allocations.load();
  for (auto _ : state) {
    next_packet(buffer.data(), plain, sequence);
    auto size = (*session)->protect_rtp(buffer, kPacketSize);
    if (!size) {
      state.SkipWithError(size.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, before);
}

void libsrtp(benchmark::State& state, SrtpProfile profile) {
  auto session = LibSrtp::create(profile, random_key(profile), LibSrtp::Side::Outbound);
  if (!session) {
    state.SkipWithError("libsrtp2 session failed");
    return;
  }
  const auto plain = plain_packet();
  // libsrtp reads the header as 32-bit words: its buffer is word-aligned.
  std::vector<std::uint32_t> words((kPacketSize + SRTP_MAX_TRAILER_LEN + 3) / 4);
  auto* buffer = reinterpret_cast<std::byte*>(words.data());
  std::uint16_t sequence = 0;
  const auto before = allocations.load();
  for (auto _ : state) {
    next_packet(buffer, plain, sequence);
    int length = static_cast<int>(kPacketSize);
    if (srtp_protect(session->native(), buffer, &length) != srtp_err_status_ok) {
      state.SkipWithError("libsrtp2 protect failed");
      return;
    }
    benchmark::DoNotOptimize(buffer);
  }
  report(state, before);
}

BENCHMARK_CAPTURE(ours, aead_aes128_gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(libsrtp, aead_aes128_gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(ours, aes128_cm_sha1_80, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_CAPTURE(libsrtp, aes128_cm_sha1_80, SrtpProfile::Aes128CmSha1_80);

}  // namespace
