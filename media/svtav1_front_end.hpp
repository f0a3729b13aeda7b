#pragma once
// The encoder side of the software (SVT-AV1) pipeline: two front ends that
// each own one SVT-AV1 encoder on a thread of its own, react to the
// pipeline's key-frame requests and bit-rate changes, count frames and
// bytes, and hand every encoded picture to their own frame pacer.
// - spawn_svtav1_channel_encoder: `velto-svtav1-chan` encodes the I420
//   pictures the capture thread sends it, giving the buffers back;
// - spawn_svtav1_encoder: `velto-svtav1-enc` draws the test picture itself.

#include <expected>
#include <string>

#include "base/channel.hpp"
#include "media/svtav1_instance.hpp"
#include "media/svtav1_worker.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"

namespace velto::media {

struct SvtAv1ChannelFrontEnd {
  SvtAv1EncoderHandle handle;
  UnitReceiver units;  // from the pacer
  // For the capture thread: pictures of exactly width·height·3/2 bytes go
  // out on `frames`; used buffers come back on `free_buffers` (4 to start).
  base::Sender<Picture> frames;
  base::Receiver<Picture> free_buffers;
};

struct SvtAv1TestFrontEnd {
  SvtAv1EncoderHandle handle;
  UnitReceiver units;
};

// "svtav1_ffi width={} height={} fps={} bitrate={} gop={} rtc=1 preset=13 rc=cbr pred-struct=low-delay".
std::string svtav1_description(const SvtAv1Settings& settings);

// `capture` is what the handle reports as its capture backend. Fails with
// the encoder's error text, "svtav1 thread spawn: {}" or "svtav1 pacer
// thread: {}"; nothing is left running then.
std::expected<SvtAv1ChannelFrontEnd, std::string> spawn_svtav1_channel_encoder(
    const EncodeSettings& settings, CaptureBackend capture, const SvtAv1Context& context = default_svtav1_context());
std::expected<SvtAv1TestFrontEnd, std::string> spawn_svtav1_encoder(
    const EncodeSettings& settings, const SvtAv1Context& context = default_svtav1_context());

}  // namespace velto::media
