#pragma once
// Big-endian (network order) field access for every wire format the program
// speaks: RTP, RTCP, STUN, DTLS records, NAT-PMP. Every field is read and
// written byte by byte: no struct is ever laid over wire bytes. Callers check
// the length before reading; the span's own bounds are the last guard.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velto::base::wire {

inline std::uint8_t u8(std::span<const std::byte> b, std::size_t at) { return std::to_integer<std::uint8_t>(b[at]); }
inline std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>((u8(b, at) << 8) | u8(b, at + 1));
}
inline std::uint32_t u24(std::span<const std::byte> b, std::size_t at) {
  return (std::uint32_t{u8(b, at)} << 16) | (std::uint32_t{u8(b, at + 1)} << 8) | u8(b, at + 2);
}
inline std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
  return (std::uint32_t{u16(b, at)} << 16) | u16(b, at + 2);
}
inline std::uint64_t u64(std::span<const std::byte> b, std::size_t at) {
  return (std::uint64_t{u32(b, at)} << 32) | u32(b, at + 4);
}

inline void put_u16(std::span<std::byte> b, std::size_t at, std::uint16_t v) {
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v & 0xff);
}
inline void put_u32(std::span<std::byte> b, std::size_t at, std::uint32_t v) {
  put_u16(b, at, static_cast<std::uint16_t>(v >> 16));
  put_u16(b, at + 2, static_cast<std::uint16_t>(v & 0xffff));
}

inline void append_u16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}
inline void append_u32(std::vector<std::byte>& out, std::uint32_t v) {
  append_u16(out, static_cast<std::uint16_t>(v >> 16));
  append_u16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Appends fields to a growing buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::byte>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(std::byte{v}); }
  void u16(std::uint16_t v) { append_u16(out_, v); }
  void u24(std::uint32_t v) {
    u8(static_cast<std::uint8_t>((v >> 16) & 0xff));
    u16(static_cast<std::uint16_t>(v & 0xffff));
  }
  void u32(std::uint32_t v) { append_u32(out_, v); }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v & 0xffffffff));
  }
  void bytes(std::span<const std::byte> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, std::byte{0}); }
  std::size_t size() const { return out_.size(); }
  std::vector<std::byte>& buffer() { return out_; }

 private:
  std::vector<std::byte>& out_;
};

}  // namespace velto::base::wire
