#pragma once
// The Media Foundation encoder of the video pipeline: the thread
// `velto-win-mf` that finds and sets up an encoder transform, then captures,
// encodes and hands access units to the frame pacer until it is stopped.
//
// WinMfEncoder is the encoder record the set-up builds and the thread owns:
// the transform, its interfaces and streams, and the state of the input
// (sample times, input requests) and output (reused output sample, cached
// parameter sets) sides.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "media/encoded_output.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"
#include "media/winenc_capture.hpp"
#include "platform/com.hpp"
#include "platform/encoder_transform.hpp"
#include "platform/gdi.hpp"
#include "platform/mf_runtime.hpp"
#include "platform/monitors.hpp"
#include "platform/processor.hpp"
#include "platform/timers.hpp"

namespace velto::media {

inline constexpr std::string_view winenc_log_target = "velto_media::winenc";

// A synchronous drain that is still given outputs after this many calls is
// an encoder stuck answering "success": it is reported as failed.
inline constexpr int max_drain_outputs = 64;

// The platform services the encoder thread uses. A missing GDI service
// means no GDI fallback.
struct WinMfServices {
  std::shared_ptr<platform::EncoderTransforms> transforms;
  std::shared_ptr<platform::Timers> timers;
  std::shared_ptr<platform::Com> com;
  std::shared_ptr<platform::MfRuntime> mf_runtime;
  std::shared_ptr<platform::Processor> processor;
  std::shared_ptr<platform::Gdi> gdi;
  std::shared_ptr<platform::Monitors> monitors;
  CapturerFactory capturers = no_duplication;
  const base::Clock* clock = &base::system_clock();
  base::Sleeper* sleeper = &base::system_sleeper();
};

class WinMfEncoder {
 public:
  WinMfEncoder(std::shared_ptr<platform::EncoderTransforms> mf, const base::Clock& clock,
               platform::Processor& processor);
  WinMfEncoder(WinMfEncoder&&) noexcept = default;
  WinMfEncoder& operator=(WinMfEncoder&&) = delete;
  WinMfEncoder(const WinMfEncoder&) = delete;
  WinMfEncoder& operator=(const WinMfEncoder&) = delete;
  // Ends the stream and flushes the transform (not draining it); results ignored.
  ~WinMfEncoder();

  // One ProcessOutput, appending at most one unit. True when an output was
  // taken or the call should be repeated; false when the encoder has
  // nothing more for now or the output call failed.
  bool collect_output(std::vector<EncodedUnit>& units);

  // One NV12 picture from memory (rearranged to I420 for a planar input),
  // as a key frame when `force` is set or it is the first.
  std::expected<std::vector<EncodedUnit>, MediaError> submit_nv12(std::span<const std::uint8_t> frame, bool force);
  // One NV12 texture of the encode size, for an encoder bound to its device.
  std::expected<std::vector<EncodedUnit>, MediaError> submit_texture(std::shared_ptr<platform::D3d11Texture2D> texture,
                                                                     bool force);
  // Hands one sample to the encoder and collects what it gives meanwhile.
  std::expected<std::vector<EncodedUnit>, MediaError> process_input(std::shared_ptr<platform::MfSample> sample);

  std::vector<std::uint8_t> sequence_header;  // AV1: the output type's sequence header
  std::vector<std::uint8_t> planar_scratch;   // the I420 rearrangement of a planar input
  std::shared_ptr<platform::Transform> transform;
  std::shared_ptr<platform::CodecApi> codec_api;
  std::shared_ptr<platform::MediaEventGenerator> events;   // asynchronous encoders only
  std::shared_ptr<platform::MfSample> output_sample;       // reused for every output
  std::shared_ptr<platform::MfMediaBuffer> output_buffer;  // the memory inside output_sample
  std::optional<base::Bytes> parameter_sets;               // H.264: the last SPS and PPS
  std::uint64_t samples_in = 0;
  std::uint32_t need_input = 0;  // input requests of an asynchronous encoder not yet used
  std::uint32_t input_stream = 0;
  std::uint32_t output_stream = 0;
  std::uint32_t output_buffer_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  bool is_async = false;
  bool planar_input = false;
  bool zero_copy = false;
  bool transform_provides_samples = false;
  VideoCodec codec = VideoCodec::H264;

 private:
  void mark_key_frame(bool force);
  void stamp(platform::MfSample& sample, bool force);
  // A sample around `buffer`, timed and marked, handed to the encoder.
  std::expected<std::vector<EncodedUnit>, MediaError> submit_buffer(std::shared_ptr<platform::MfMediaBuffer> buffer,
                                                                    bool force, std::string_view add_buffer_call);
  // collect_output until it says no more; fails when it never does.
  std::expected<void, MediaError> drain(std::vector<EncodedUnit>& units);
  std::expected<std::vector<EncodedUnit>, MediaError> process_input_sync(std::shared_ptr<platform::MfSample> sample);
  std::expected<std::vector<EncodedUnit>, MediaError> process_input_async(std::shared_ptr<platform::MfSample> sample);

  std::shared_ptr<platform::EncoderTransforms> mf_;
  const base::Clock* clock_;
  platform::Processor* processor_;
};

// A memory buffer of `size` bytes added to `sample`: the sample and its
// buffer, or none (the sample released) when either step fails.
std::optional<std::pair<std::shared_ptr<platform::MfSample>, std::shared_ptr<platform::MfMediaBuffer>>>
create_output_sample(platform::EncoderTransforms& mf, std::uint32_t size, std::shared_ptr<platform::MfSample> sample);

// Negotiates the input type: the first offered NV12, IYUV or I420 type (in
// that order of preference) that the encoder takes, else an NV12 type of
// our own. True for a planar (IYUV, I420) input.
std::expected<bool, MediaError> set_input_type(platform::EncoderTransforms& mf, platform::Transform& transform,
                                               std::uint32_t stream, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps);

// Sample timing in 100 ns units: one frame's duration, 10,000,000 / max(fps, 1),
// and the time of sample n, saturating at the largest signed 64-bit value.
std::int64_t sample_duration_100ns(std::uint32_t fps);
std::int64_t sample_time_100ns(std::uint64_t index, std::int64_t duration);

// The settings of the encoder thread, clamped by the pipeline: even sizes
// of at least 64, fps and gop at least 1, bitrate at least 100 kbps.
struct WinMfSettings {
  CaptureTarget target = CaptureTarget::TestPattern{};
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  std::uint32_t fps = 1;
  std::uint32_t start_bitrate = 100;  // kbps
  std::uint32_t gop = 1;
  bool dxgi = false;      // the zero-copy road is allowed
  bool hardware = false;  // hardware encoders are tried first
  VideoCodec codec = VideoCodec::H264;
};

// What the thread `velto-win-mf` is given: its report channel, its
// settings and the state it shares with the pipeline handle.
struct WinMfThreadInputs {
  base::Sender<EncoderInitReport> init_report;
  WinMfSettings settings;
  SharedFlag stop;
  SharedBitrate bitrate;
  SharedFlag keyframe_request;
  SharedCounter frames;
  SharedCounter bytes;
  SharedUnitSender unit_sender;
  SharedStatus status;
  SharedWindowGap window_gap{};  // told what each look saw of a window target
};

// The encoder set-up of the thread, after the capturers are made: finds and
// activates the encoder (on the capture adapter first when the hardware
// flag is set), binds the capture device's manager to a Direct3D-aware one,
// sets the codec properties and the stream types, prepares the output
// sample and starts streaming. The failure texts are those of the start-up report.
std::expected<WinMfEncoder, MediaError> set_up_win_mf_encoder(const WinMfSettings& settings,
                                                              const WinMfServices& services,
                                                              const DuplicationCapturer* capturer);

// The thread body: sets the encoder up, reports once on `init_report`,
// then runs the capture and encode loop until `stop`, an encode error or
// the end of the encoder-to-pacer channel.
void run_win_mf_encoder(WinMfThreadInputs inputs, WinMfServices services);

// Starts run_win_mf_encoder on the thread `velto-win-mf`; fails with "win mf
// thread spawn: {}" when the thread cannot be created.
std::expected<base::JoinHandle, MediaError> spawn_win_mf_encoder(WinMfThreadInputs inputs, WinMfServices services);

}  // namespace velto::media
