#pragma once
// AV1 from SVT-AV1 for tests that need a real stream (a browser must decode
// it): the moving test picture, low-delay CBR, one temporal unit out for each
// call.

#include <cstdint>
#include <memory>

#include "tests/support/media/encoded_frame.hpp"

namespace velto::test {

class TestAv1Encoder {
 public:
  struct Options {
    int width = 640;  // even, at least 64
    int height = 360;
    int fps = 30;
    // CBR target, met over some seconds; the first second runs over (about
    // 1.5 times at 1000, 3 times at 300 kbit/s for 640×360).
    int kbps = 1000;
    int keyint = 60;  // frames from one key frame to the next
    int preset = 12;  // SVT-AV1 enc_mode, 0 (slowest) to 13 (fastest)
    Options() {}
  };

  // Throws std::invalid_argument on a bad option and std::runtime_error
  // when SVT-AV1 refuses the configuration.
  explicit TestAv1Encoder(Options options);
  ~TestAv1Encoder();
  TestAv1Encoder(TestAv1Encoder&&) noexcept;
  TestAv1Encoder& operator=(TestAv1Encoder&&) noexcept;

  // Draws the next moving picture, sends it, and returns the temporal unit
  // of the picture before it: SVT-AV1 releases a packet only once the next
  // picture is in, so the encoder keeps one picture in flight (the first
  // call sends two). Key frames start with a temporal delimiter and a
  // sequence header. Throws std::runtime_error when SVT-AV1 fails.
  EncodedFrame next();

  // Makes the next frame a key frame. In low-delay mode SVT-AV1 refuses key
  // frames on demand, so the next call re-creates the encoder; the picture
  // in flight is dropped (its counter value never appears).
  void force_keyframe();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
