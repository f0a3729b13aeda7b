#pragma once
// A real H.264 decoder for tests (OpenH264's): Annex B access units in,
// the decoded pictures' sizes and luma out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velto::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // width × height, rows without gaps
};

class H264Decoder {
 public:
  // Throws std::runtime_error when the decoder cannot be made.
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; the picture that came out, if any (the
  // decoder may hold one back until the next unit or flush()). False in
  // `ok` when the decoder reported an error.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> unit, bool& ok);
  // The picture still held back at the end of the stream, if any.
  std::optional<DecodedPicture> flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every picture of a stream given unit by unit, the held-back one included;
// nothing when the decoder reports an error.
std::optional<std::vector<DecodedPicture>> decode_all(const std::vector<std::vector<std::uint8_t>>& units);

}  // namespace velto::test
