#include "base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace velto::base {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == out.size()) return;
  // Kernels without getrandom: OpenSSL seeds itself from /dev/urandom.
  const auto rest = out.subspan(done);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(rest.data()), static_cast<int>(rest.size())) == 1) return;
  std::fputs("velto: no cryptographic random source\n", stderr);
  std::abort();
}

std::uint32_t random_u32() {
  std::uint32_t v;
  fill_random(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  fill_random(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::uint32_t random_below(std::uint32_t bound) {
  // Lemire's method: multiply, and reject the few low products that would bias.
  std::uint64_t m = std::uint64_t{random_u32()} * bound;
  auto low = static_cast<std::uint32_t>(m);
  if (low < bound) {
    const std::uint32_t threshold = (0u - bound) % bound;
    while (low < threshold) {
      m = std::uint64_t{random_u32()} * bound;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

std::string random_text(std::string_view alphabet, std::size_t length) {
  const std::size_t n = alphabet.size();
  // Bytes at or above the last whole multiple of n would favour the first
  // characters: they are drawn again.
  const std::size_t limit = 256 - 256 % n;
  std::string out;
  out.reserve(length);
  std::byte pool[64];
  std::size_t have = 0;
  std::size_t used = 0;
  while (out.size() < length) {
    if (used == have) {
      // A few more than needed, for the bytes drawn again.
      have = std::min(sizeof pool, length - out.size() + 8);
      fill_random(std::span(pool, have));
      used = 0;
    }
    const auto b = std::to_integer<std::size_t>(pool[used++]);
    if (b < limit) out += alphabet[b % n];
  }
  return out;
}

}  // namespace velto::base
