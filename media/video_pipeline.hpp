#pragma once
// The handle of a running video pipeline, owned by the engine, in its two
// forms: one Media Foundation encoder thread, or a capture thread feeding
// the SVT-AV1 encoder thread. The shared fields are reference-counted: the
// handle holds one reference, the worker threads the others.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "media/encoder_stats.hpp"
#include "media/video.hpp"

namespace velto::media {

// Capacities of a pipeline's channels.
inline constexpr std::size_t init_report_capacity = 1;
inline constexpr std::size_t encoder_to_pacer_capacity = 24;  // the SVT-AV1 front ends use 8
inline constexpr std::size_t pacer_to_engine_capacity = 24;

// A value behind a mutex, shared between threads. The lock is held only to
// copy, replace or take the value.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedBitrate = std::shared_ptr<std::atomic<std::uint32_t>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using UnitSender = base::Sender<AccessUnit>;
using UnitReceiver = base::Receiver<AccessUnit>;
// The encoder thread copies the sender out before each send; stopping the
// pipeline takes it out, and the pacer drains and ends once no sender is left.
using SharedUnitSender = std::shared_ptr<Guarded<std::optional<UnitSender>>>;
using SharedStatus = std::shared_ptr<Guarded<std::string>>;
// The capture thread stores what it saw of a shared window at every look;
// the engine reads it to tell the host.
using SharedWindowGap = std::shared_ptr<std::atomic<WindowGap>>;
inline SharedWindowGap make_window_gap() { return std::make_shared<std::atomic<WindowGap>>(WindowGap::Unseen); }

// What one encoder thread shares with the engine. The Media Foundation form
// carries these fields itself; the SVT-AV1 form keeps them in its encoder
// handle. The atomics are read and written without locks and no ordering
// between them is relied on.
struct EncoderHandle {
  std::string description;
  std::chrono::steady_clock::time_point started_at;  // the base of the statistics
  SharedFlag stop;                                   // true asks the encoder thread to finish
  SharedFlag keyframe_request;                       // set by the engine, cleared by the encoder
  SharedBitrate bitrate;                             // kbps; stored by the engine, applied by the encoder
  SharedUnitSender unit_sender;
  SharedCounter frames;        // pictures encoded so far
  SharedCounter bytes;         // encoded bytes so far
  SharedStatus status;         // the encoder thread's latest status or error text
  SharedWindowGap window_gap;  // what the capture saw of a window target; null without one
  base::JoinHandle worker;     // the encoder thread
  std::uint32_t fps = 1;
  bool dxgi = false;
  VideoCodec codec = VideoCodec::H264;
  CaptureBackend capture = CaptureBackend::Dda;
  EncoderBackend encoder = EncoderBackend::MediaFoundation;
};

using SvtAv1EncoderHandle = EncoderHandle;

class VideoPipeline {
 public:
  // One thread, `velto-win-mf`, captures and encodes.
  struct MediaFoundation : EncoderHandle {
    std::optional<UnitReceiver> units;  // the pacer-to-engine receiver, until the engine takes it
  };
  // `velto-win-sck-svt` captures and feeds the SVT-AV1 encoder thread.
  struct SvtAv1 {
    SvtAv1EncoderHandle encoder;
    SharedFlag capture_stop;
    base::JoinHandle capture_worker;  // absent for the test pattern
    std::optional<UnitReceiver> units;
  };

  VideoPipeline(MediaFoundation mf) : form(std::move(mf)) {}
  VideoPipeline(SvtAv1 svt) : form(std::move(svt)) {}

  // The encoder fields, whichever the form.
  EncoderHandle& handle();
  const EncoderHandle& handle() const;

  const std::string& description() const { return handle().description; }
  const SharedFlag& stop() const { return handle().stop; }
  const SharedFlag& keyframe_request() const { return handle().keyframe_request; }
  const SharedBitrate& bitrate() const { return handle().bitrate; }
  VideoCodec codec() const { return handle().codec; }
  // The pacer-to-engine receiver, once; empty afterwards.
  std::optional<UnitReceiver> take_units();

  // Counters against the clock; never blocks.
  EncoderStats stats(const base::Clock& clock = base::system_clock()) const;
  // A copy of the status text (empty when never written).
  std::string status_text() const;

  std::variant<MediaFoundation, SvtAv1> form;
};

// How long one stop waits, in all, for a pipeline's threads.
inline constexpr std::chrono::seconds pipeline_stop_bound{3};

// What is left to do of a stop once its flags are set and its threads'
// handles are taken out of the pipeline.
struct PipelineStop {
  // The software road's capture thread, waited for first.
  base::JoinHandle capture_worker;
  // Then its encoder: asked to finish, its sender dropped (software road
  // only; the transform road's are dealt with at once).
  SharedFlag encoder_stop;
  SharedUnitSender unit_sender;
  base::JoinHandle worker;
  std::string_view worker_name;

  bool empty() const { return !capture_worker.joinable() && !worker.joinable(); }
};

// The transform road: sets `stop`, drops the sender (the pacer drains and
// ends) and takes the thread out. The software road: sets `capture_stop`
// and takes both threads out. A pipeline already stopped gives an empty stop.
PipelineStop begin_stop(VideoPipeline& pipeline);
PipelineStop begin_stop(VideoPipeline::SvtAv1& pipeline);

// Waits for the threads until `deadline` (capture thread, then encoder);
// a thread still running then is left running, with a warning. Once a
// thread has ended, what the pipeline freed goes back to the system.
void finish_stop(PipelineStop stop, std::chrono::steady_clock::time_point deadline);

}  // namespace velto::media
