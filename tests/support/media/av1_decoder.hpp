#pragma once
// A real AV1 decoder (dav1d) for tests that check what an encoder produced:
// temporal units in, decoded pictures out, one for one.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velto::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;  // a key frame (frame_type KEY_FRAME)
  std::uint8_t first_luma = 0;
  // The 8-bit 4:2:0 picture as I420: the Y plane, then U, then V, rows
  // without gaps.
  std::vector<std::uint8_t> i420;
};

class Av1Decoder {
 public:
  Av1Decoder();
  ~Av1Decoder();
  Av1Decoder(const Av1Decoder&) = delete;
  Av1Decoder& operator=(const Av1Decoder&) = delete;

  // Decodes one temporal unit; fails with dav1d's error when the unit does
  // not decode (for example a stream that does not start with a key frame
  // and its sequence header).
  std::expected<DecodedPicture, std::string> decode(std::span<const std::uint8_t> unit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
