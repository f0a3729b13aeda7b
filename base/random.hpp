#pragma once
// Cryptographically secure random numbers from the operating system. None of
// these fail: a system without a working random source aborts the program,
// since nothing the program draws (room codes, ICE credentials, SRTP keys)
// may fall back to predictable values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto::base {

void fill_random(std::span<std::byte> out);
std::uint32_t random_u32();
std::uint64_t random_u64();
// Uniform in [0, bound) without modulo bias; bound must be at least 1.
std::uint32_t random_below(std::uint32_t bound);
// `length` characters drawn uniformly from `alphabet` (1 to 256 characters),
// from one request to the system for the whole text, not one a character.
std::string random_text(std::string_view alphabet, std::size_t length);

}  // namespace velto::base
