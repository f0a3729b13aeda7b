#pragma once
// An encoded frame shared, not copied, between the track that packetizes it
// and every payload cut from it: an owner kept alive and the bytes it holds.
// Made from the stack's own byte vectors or from the program's `Bytes`
// views without copying either.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace velto::webrtc::rtp {

class SharedBytes {
 public:
  SharedBytes() = default;
  // NOLINTNEXTLINE: implicit, as the shared vector it stands for
  SharedBytes(std::shared_ptr<const std::vector<std::byte>> bytes) {
    if (!bytes) return;
    bytes_ = std::span<const std::byte>(*bytes);
    owner_ = std::move(bytes);
  }
  // Shares the view's buffer; only a small holder is allocated.
  // NOLINTNEXTLINE: implicit, as the view it stands for
  SharedBytes(velto::base::Bytes bytes) {
    if (bytes.empty()) return;
    auto holder = std::make_shared<const velto::base::Bytes>(std::move(bytes));
    bytes_ = std::as_bytes(holder->span());
    owner_ = std::move(holder);
  }

  std::span<const std::byte> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // False for a default-made value (nothing to send).
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::byte> bytes_;
};

}  // namespace velto::webrtc::rtp
