#pragma once
// Shared immutable bytes: copies and slices refer to one buffer, so handing a
// picture or a packet from thread to thread never copies it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace velto::base {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> bytes)
      : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))), size_(buffer_->size()) {}
  static Bytes copy_of(std::span<const std::uint8_t> bytes) {
    return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  std::span<const std::uint8_t> span() const {
    if (!buffer_) return {};
    return std::span<const std::uint8_t>(buffer_->data() + offset_, size_);
  }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return span()[i]; }

  // Bytes [offset, offset + length) of this view, cut to what exists; shares the buffer.
  Bytes slice(std::size_t offset, std::size_t length) const {
    Bytes out = *this;
    out.offset_ = offset_ + std::min(offset, size_);
    out.size_ = std::min(length, size_ - std::min(offset, size_));
    return out;
  }

  // True when both views lie in the same buffer (no copy was made between them).
  bool shares_buffer_with(const Bytes& other) const { return buffer_ && buffer_ == other.buffer_; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return std::ranges::equal(a.span(), b.span()); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velto::base
