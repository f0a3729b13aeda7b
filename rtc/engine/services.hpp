#pragma once
// What the engine is built from: the viewers' peer connections and the media
// pipelines behind two small interfaces, the media probe and the machine
// facts it reports, and the network settings of a session. The program
// fills these once at start-up; tests replace any of them.
//
// Threading: every call into ViewerSet and MediaControl is made on the
// engine thread from inside the run loop, with exclusive access to the
// Engine; while one awaits, the loop serves nothing else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/id.hpp"
#include "core/server_msg.hpp"
#include "media/media_probe.hpp"
#include "rtc/engine/error.hpp"
#include "rtc/engine/links.hpp"
#include "rtc/nat_state.hpp"
#include "rtc/net/port_mapping.hpp"
#include "signal/websocket.hpp"
#include "signal/writer.hpp"
#include "webrtc/ice/udp_mux.hpp"
#include "webrtc/net/scheduler.hpp"

namespace velto::rtc::engine {

class Engine;

using EngineResult = std::expected<void, EngineError>;

// The viewers of the session, keyed by peer id, and the handling of what
// their peer connections and the server say about them.
class ViewerSet {
 public:
  virtual ~ViewerSet() = default;

  // Peer ids in the set's iteration order.
  virtual std::vector<core::PeerId> ids() const = 0;
  // The viewer's peer connection is in the connected state.
  virtual bool is_connected(std::string_view id) const = 0;
  // Whether some connected viewer gets key frames only.
  virtual bool any_connected_key_only() const = 0;
  // The client text of the viewer's announcement.
  virtual std::optional<std::string> client_label(std::string_view id) const = 0;
  virtual void set_client_label(std::string_view id, std::optional<std::string> label) = 0;
  // Removes the viewer and closes its peer connection (awaited; a failure
  // is ignored); the media tasks let go of the viewer before the close.
  // False when there was no such viewer.
  virtual boost::asio::awaitable<bool> remove(core::PeerId id) = 0;
  // Publishes the viewers' video outputs and audio tracks to the media tasks.
  virtual void publish() = 0;
  // The ICE restart records of the viewers.
  virtual void forget_ice_restart(std::string_view id) = 0;
  virtual void clear_ice_restarts() = 0;

  // A room member arrived (also each member of a welcome): announce it, open
  // its peer connection and send the offer.
  virtual boost::asio::awaitable<EngineResult> on_peer_joined(Engine& engine, core::PeerInfo peer) = 0;
  // A new peer connection with the session's current API object and a new offer.
  virtual boost::asio::awaitable<EngineResult> open_peer(Engine& engine, core::PeerId id) = 0;

  // What the server relays once the room is joined (answers, candidates,
  // departures, restart requests, errors).
  virtual boost::asio::awaitable<void> on_server_msg(Engine& engine, core::ServerMsg message) = 0;
  virtual boost::asio::awaitable<void> on_local_candidate(Engine& engine, LocalCandidate candidate) = 0;
  virtual boost::asio::awaitable<void> on_peer_state(Engine& engine, PeerStateHint hint) = 0;
};

// The video and sound pipelines of the session.
class MediaControl {
 public:
  virtual ~MediaControl() = default;

  // Starts the video with the engine's current settings, replacing a running
  // pipeline; the outcome arrives later as a CaptureResult.
  virtual boost::asio::awaitable<void> start_video(Engine& engine) = 0;
  // Stops the running pipeline, if any (awaited).
  virtual boost::asio::awaitable<void> stop_video(Engine& engine) = 0;
  virtual boost::asio::awaitable<void> switch_capture(Engine& engine, media::CaptureTarget target) = 0;
  // Gives the running encoder a new bitrate, restarting it only when allowed and needed.
  virtual void apply_abr(Engine& engine, std::uint32_t kbps, bool restart_allowed) = 0;
  // Asks the running encoder for a key frame on behalf of viewer `peer`, at
  // most once a second; nothing without a pipeline.
  virtual void force_idr(Engine& engine, std::string_view peer) = 0;
  // Starts (or restarts) the sound with the engine's exclude-Discord flag.
  virtual boost::asio::awaitable<void> start_audio(Engine& engine) = 0;
  // Stops the sound pipeline, if any (awaited; the stop may block, so it
  // does not run on the engine thread).
  virtual boost::asio::awaitable<void> stop_audio(Engine& engine) = 0;

  virtual boost::asio::awaitable<void> on_capture_result(Engine& engine, CaptureResult result) = 0;
  virtual boost::asio::awaitable<void> on_pipeline_report(Engine& engine, PipelineReport report) = 0;
  virtual boost::asio::awaitable<void> on_peer_feedback(Engine& engine, PeerHint hint) = 0;
  // Takes the bitrate and key-frame-only decisions for the current viewers.
  virtual boost::asio::awaitable<void> rebalance_viewers(Engine& engine) = 0;
};

// The current mode of the primary display.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
};

struct EngineServices {
  EngineServices() {}

  std::shared_ptr<ViewerSet> viewers;
  std::shared_ptr<MediaControl> media;

  media::MediaProbe probe;
  // The graphics adapters' descriptions joined with ", " (empty for none).
  std::function<std::string()> gpu_adapters = [] { return std::string(); };
  // None when the query fails.
  std::function<std::optional<DisplayMode>()> display_mode = [] { return std::optional<DisplayMode>(); };

  // Time for every deadline of the engine; Asio timers on the engine thread
  // unless a test brings its own clock.
  std::function<std::shared_ptr<webrtc::net::Scheduler>(boost::asio::any_io_executor)> make_scheduler;

  // The session's network: where the STUN probe asks (empty: the built-in
  // servers), how the router is asked for a port, the shared socket's mux,
  // and how the signaling connection is made.
  std::vector<std::string> stun_urls;
  std::function<boost::asio::awaitable<rtc::net::PortMapResult>(std::uint32_t attempts, std::uint16_t port)> map_port;
  // The viewers' video senders wait for room in the shared socket's queue
  // before each frame, so a key frame to every viewer at once needs no
  // queue of its size: the stack's default holds about 25 such frames.
  webrtc::ice::UdpMuxConfig mux;
  signal::ConnectHooks connect;
  signal::WriterTiming writer;

  // The session's WebRTC API object for a codec over the session's mux
  // (H.264 profiles Main first when asked); the program's own when unset.
  std::function<std::expected<std::shared_ptr<webrtc::Api>, EngineError>(const std::shared_ptr<webrtc::ice::UdpMux>&,
                                                                         media::VideoCodec, bool main_first)>
      build_api;

  // Threads of the pool for blocking work.
  std::size_t blocking_threads = 2;
};

}  // namespace velto::rtc::engine
