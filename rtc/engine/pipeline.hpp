#pragma once
// The engine's control of its media: the video pipeline started through a
// capture task (with the test-pattern fallback), installed when its result
// comes back, restarted when the capture changes or the encoder is lost
// (within a restart budget), watched for stalls and fanned out to every
// viewer; and the computer's sound started, stopped and sent to every
// viewer's audio track.
//
// The pipelines themselves come through PipelineStarts, so that the
// program passes the real starts and tests their stand-ins. Starting and
// stopping a pipeline blocks: it runs on the engine's pool for blocking
// work, never on the engine thread.
//
// Threading: every member runs on the engine thread inside the run loop.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "media/audio_pipeline.hpp"
#include "media/video.hpp"
#include "media/video_pipeline.hpp"
#include "rtc/engine/media_outputs.hpp"
#include "rtc/engine/services.hpp"
#include "rtc/engine/viewer_feedback.hpp"

namespace velto::rtc::engine {

struct PipelineStarts {
  PipelineStarts() {}

  // Starts a video pipeline on `blocking`, the engine's pool for blocking
  // work, and awaits it.
  std::function<boost::asio::awaitable<std::expected<media::VideoPipeline, media::MediaError>>(
      boost::asio::any_io_executor blocking, media::EncodeSettings, media::MediaProbe)>
      spawn_video;
  // Stops it, bounded, waiting on `blocking`; the result is not looked at.
  std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor blocking, media::VideoPipeline&)> stop_video;
  // Starts the sound with the exclude-Discord flag. Blocking: it runs on the pool.
  std::function<std::expected<media::AudioPipeline, media::MediaError>(bool exclude_discord)> start_audio =
      [](bool exclude_discord) { return media::start_audio_pipeline(exclude_discord); };
  // VELTO_NO_AUDIO is present, with any value; read at every sound start.
  std::function<bool()> audio_disabled = [] { return std::getenv("VELTO_NO_AUDIO") != nullptr; };
  // How long a sound stop may wait for the external capture program.
  std::chrono::milliseconds audio_stop_limit = media::audio_stop_limit;
};

// Quick encoder restarts allowed within this window before the start is given up.
inline constexpr std::chrono::seconds kRestartWindow{60};
inline constexpr std::uint32_t kMaxQuickRestarts = 5;

// The key-frame interval of a start: fps × 3 (saturating), at least 1.
std::uint32_t gop_for(std::uint32_t fps);
// The encoder element a start reports for the pipeline's form, codec and back end.
std::string_view encoder_element(const media::VideoPipeline& pipeline);
// The encoder properties of the pipeline's form, joined with ",".
std::string_view encoder_props(const media::VideoPipeline& pipeline);
// Whether a first-key-frame fingerprint shows an H.264 profile that some
// viewers may not decode.
bool sps_profile_suspect(std::string_view fingerprint);

class PipelineControl final : public MediaControl {
 public:
  PipelineControl(PipelineStarts starts, std::shared_ptr<MediaOutputs> outputs,
                  std::shared_ptr<ViewerFeedback> feedback);

  boost::asio::awaitable<void> start_video(Engine& engine) override;
  boost::asio::awaitable<void> stop_video(Engine& engine) override;
  boost::asio::awaitable<void> switch_capture(Engine& engine, media::CaptureTarget target) override;
  void apply_abr(Engine& engine, std::uint32_t kbps, bool restart_allowed) override;
  void force_idr(Engine& engine, std::string_view peer) override;
  boost::asio::awaitable<void> start_audio(Engine& engine) override;
  boost::asio::awaitable<void> stop_audio(Engine& engine) override;
  boost::asio::awaitable<void> on_capture_result(Engine& engine, CaptureResult result) override;
  boost::asio::awaitable<void> on_pipeline_report(Engine& engine, PipelineReport report) override;
  boost::asio::awaitable<void> on_peer_feedback(Engine& engine, PeerHint hint) override;
  boost::asio::awaitable<void> rebalance_viewers(Engine& engine) override;

  // After an encoder end of the current pipeline: a new start within the budget.
  void restart_encoder(Engine& engine, bool no_frames);
  // The report's detail with the running encoder's statistics (and status) appended.
  std::string encoder_report_detail(std::string_view code, std::string detail) const;

  const std::optional<media::VideoPipeline>& video() const { return video_; }

 private:
  // The start itself: a new generation and the capture task spawned; nothing waits.
  void begin_video(Engine& engine);
  void spawn_encode_tasks(Engine& engine, std::uint64_t generation, media::UnitReceiver units, media::VideoCodec codec,
                          media::SharedWindowGap window_gap);
  void reset_rtp_timestamps() const;
  boost::asio::awaitable<void> stop_audio_pipeline(Engine& engine);

  std::shared_ptr<const PipelineStarts> starts_;
  std::shared_ptr<MediaOutputs> outputs_;
  std::shared_ptr<ViewerFeedback> feedback_;

  std::optional<media::VideoPipeline> video_;
  std::optional<media::AudioPipeline> audio_;
  // These live as long as the engine: a new session does not reset them.
  bool zero_copy_disabled_ = false;
  std::uint32_t restart_count_ = 0;
  std::optional<webrtc::net::TimePoint> last_restart_;
  std::optional<webrtc::net::TimePoint> last_forced_idr_;
};

}  // namespace velto::rtc::engine
