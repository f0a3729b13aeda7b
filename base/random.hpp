#pragma once
// Cryptographically secure random numbers from the operating system. None of
// these fail: a system without a working random source aborts the program,
// since nothing the program draws (room codes, ICE credentials, SRTP keys)
// may fall back to predictable values.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::base {

void fill_random(std::span<std::byte> out);
std::uint32_t random_u32();
std::uint64_t random_u64();
// Uniform in [0, bound) without modulo bias; bound must be at least 1.
std::uint32_t random_below(std::uint32_t bound);

}  // namespace velto::base
