#pragma once
// The capture and encode loop of the Media Foundation encoder thread: one
// picture per frame period from duplication, GDI or the test pattern, live
// bitrate changes and key-frame requests, encoding, and the hand-over of
// every encoded unit to the frame pacer.

#include <chrono>
#include <memory>
#include <optional>

#include "media/gdi_capturer.hpp"
#include "media/winenc.hpp"
#include "media/winenc_capture.hpp"

namespace velto::media {

// How one pass waits for the next, on the monotonic clock.
struct PassWait {
  std::chrono::steady_clock::time_point deadline;  // of the next pass
  std::chrono::nanoseconds sleep{0};               // sleep this long first
  bool spin = false;                               // then yield until the deadline
};

// After a pass that was due at `deadline`: the next is due one interval
// later. With more than 2 ms to go the thread sleeps until 1.2 ms before
// it and yields the processor for the rest; a pass that is late runs at
// once, and one more than four intervals late moves the schedule to now.
PassWait schedule_next_pass(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds interval,
                            std::chrono::steady_clock::time_point now);

// pts of the pass after `frame_index` passes: (frame_index + 1) × 10⁹ / fps
// nanoseconds, the product saturating.
std::uint64_t pass_pts(std::uint64_t frame_index, std::uint32_t fps);

enum class LoopEnd {
  Stopped,      // `stop` was set
  EncodeError,  // encoding from memory failed; `status` holds the error
  SenderTaken,  // the pipeline took the sender out while stopping
  PacerGone,    // a send failed: the pacer ended
};

// Runs until `stop`, an encode error or the end of the encoder-to-pacer
// channel. The capturer is dropped for good when its acquire fails on the
// zero-copy road.
LoopEnd run_capture_encode_loop(const WinMfThreadInputs& inputs, WinMfEncoder& encoder,
                                std::unique_ptr<DuplicationCapturer>& capturer, std::optional<GdiCapturer>& gdi,
                                const WinMfServices& services);

}  // namespace velto::media
