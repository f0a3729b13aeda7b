#pragma once
// The tasks that move encoded media from the pipelines to the viewers.
//
// encode_loop_task runs once per installed video pipeline: it takes every
// access unit, keeps the H.264 parameter sets for key frames, reports the
// first key frame and the key-frame rate, hands each unit to every viewer's
// mailbox without waiting (fan_out), feeds the stall watchdog, emits a
// statistics event once a second, reports its first slow viewer once, and
// reports its own end, which is what restarts a lost encoder.
// stall_watchdog_task reports a pipeline that went quiet, once per stall.
// window_gap_task tells the window about a shared window that gives no picture.
// audio_sender writes every Opus packet to every viewer's audio track.
//
// Threading: all three run on the engine thread; they talk to the run loop
// only through the report and event channels.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "media/audio_pipeline.hpp"
#include "media/video_pipeline.hpp"
#include "rtc/engine/links.hpp"
#include "rtc/engine/media_outputs.hpp"
#include "rtc/engine/video_out.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::rtc::engine {

inline constexpr std::string_view kPipelineTarget = "velto_rtc::engine::pipeline";
inline constexpr std::chrono::seconds kKeyRateWindow{5};
inline constexpr std::chrono::milliseconds kStallAfter{3000};

// What one running pipeline's two tasks share.
struct PipelineCells {
  // When the latest access unit arrived, in ms since the encode loop started.
  std::shared_ptr<std::atomic<std::uint64_t>> last_au_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set by the encode loop when it ends.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct EncodeLoopInputs {
  EncodeLoopInputs(media::UnitReceiver units_in, std::shared_ptr<MediaOutputs> outputs_in, EventSender events_in,
                   base::Sender<PipelineReport> reports_in)
      : units(std::move(units_in)),
        outputs(std::move(outputs_in)),
        events(std::move(events_in)),
        reports(std::move(reports_in)) {}

  media::UnitReceiver units;
  std::shared_ptr<MediaOutputs> outputs;
  std::shared_ptr<std::atomic<std::uint64_t>> current_generation;
  std::uint64_t generation = 0;
  EventSender events;
  base::Sender<PipelineReport> reports;
  PipelineCells cells;
  // AV1 (and HEVC, whose NAL headers differ) are not scanned for H.264
  // parameter sets.
  bool skip_param_scan = false;
  std::shared_ptr<webrtc::net::Scheduler> scheduler;
};

// The parameter-set scan applies to H.264 only.
inline bool skip_param_scan_for(media::VideoCodec codec) { return codec != media::VideoCodec::H264; }

// One frame to every output in list order, by the key-only, await-key,
// full-mailbox and catch-up rules. Never waits. Returns how many viewers
// became slow with this frame.
std::uint32_t fan_out(const std::vector<std::shared_ptr<VideoOut>>& outs, const VideoFrame& frame);

boost::asio::awaitable<void> encode_loop_task(EncodeLoopInputs inputs);

boost::asio::awaitable<void> stall_watchdog_task(PipelineCells cells, base::Sender<PipelineReport> reports,
                                                 std::uint64_t generation,
                                                 std::shared_ptr<webrtc::net::Scheduler> scheduler);

// How often the engine looks at what the capture saw of a shared window.
inline constexpr std::chrono::milliseconds kWindowGapPoll{250};

// Tells the window when the shared window stops giving pictures, and why,
// and when it gives them again: once per change the capture saw, from its
// first look on, while its pipeline is the current one. Ends with the
// encode loop, or once a newer pipeline has been started.
boost::asio::awaitable<void> window_gap_task(media::SharedWindowGap gap, PipelineCells cells, EventSender events,
                                             std::shared_ptr<std::atomic<std::uint64_t>> current_generation,
                                             std::uint64_t generation,
                                             std::shared_ptr<webrtc::net::Scheduler> scheduler);

// Our stack's track writes return at once and never wait on the network,
// so one packet's writes to every track end within the 40 ms that each
// write may take.
boost::asio::awaitable<void> audio_sender(media::AudioPacketReceiver packets, std::shared_ptr<MediaOutputs> outputs);

}  // namespace velto::rtc::engine
