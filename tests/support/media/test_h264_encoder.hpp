#pragma once
// H.264 from libx264 for tests that need a real stream (a browser must decode
// it): the moving test picture, encoded with zero latency, one frame out for
// each frame in.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/media/encoded_frame.hpp"

namespace velto::test {

class TestH264Encoder {
 public:
  struct Options {
    int width = 640;  // positive and even
    int height = 360;
    int fps = 30;
    // Average rate, held by a one-second buffer: met over some seconds, while
    // the first second runs up to about 1.5 times over.
    int kbps = 1500;
    // Six hex digits: profile_idc, constraint flags, level_idc. Supported:
    // Constrained Baseline "42xx.." with constraint_set1 (bit 0x40) set, and
    // Main "4d00.." or "4d40..". The SPS carries exactly these three bytes.
    // Pick a level that fits the size and rate: it is written as asked.
    std::string profile_level_id = "42e01f";
    int keyint = 60;                   // frames from one IDR to the next
    std::string preset = "ultrafast";  // an x264 preset; "veryfast" gives a better picture
    Options() {}
  };

  // Throws std::invalid_argument on a bad option and std::runtime_error
  // when x264 refuses to open.
  explicit TestH264Encoder(Options options);
  ~TestH264Encoder();
  TestH264Encoder(TestH264Encoder&&) noexcept;
  TestH264Encoder& operator=(TestH264Encoder&&) noexcept;

  // Draws the next moving picture and encodes it. The first frame, every
  // `keyint`-th after an IDR, and the frame after force_keyframe() are IDRs
  // with SPS and PPS in front; the others are single P frames. Throws
  // std::runtime_error when x264 fails.
  EncodedFrame next();

  // Makes the next frame an IDR.
  void force_keyframe();

  // Index of the picture the next call to next() draws (its counter value).
  std::uint64_t frame_index() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
