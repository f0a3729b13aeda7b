#pragma once
// The streaming engine: the state of the live session and the run loop that
// owns it. The loop waits fairly on the window's commands, the signaling
// link, the reports of the engine's own tasks, the viewers' peer connections
// and two deadlines, and handles one event at a time, to its end. Every
// operation below runs inside the loop on the engine thread, with exclusive
// access to the Engine; spawned tasks never touch it and report back through
// the loop's channels.
//
// The fields are plain data shared by the engine's operations and the
// ViewerSet and MediaControl behind it; nothing else reads them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/client_msg.hpp"
#include "core/id.hpp"
#include "core/obs_queue.hpp"
#include "core/server_msg.hpp"
#include "rtc/abr.hpp"
#include "rtc/engine/commands.hpp"
#include "rtc/engine/fair_select.hpp"
#include "rtc/engine/links.hpp"
#include "rtc/engine/server_inbox.hpp"
#include "rtc/engine/services.hpp"
#include "rtc/engine/signal_outbox.hpp"
#include "rtc/nat_state.hpp"
#include "rtc/net/host_network.hpp"
#include "rtc/net/srflx_probe.hpp"

namespace velto::rtc::engine {

using TimePoint = webrtc::net::TimePoint;
using namespace std::chrono_literals;

inline constexpr std::string_view kEngineTarget = "velto_rtc::engine";
inline constexpr std::string_view kSignalingTarget = "velto_rtc::engine::signaling";
inline constexpr std::string_view kTransportTarget = "velto_rtc::transport";

// The release and system named in hello and in every telemetry row.
inline constexpr std::string_view kRelease = VELTO_VERSION;
inline constexpr std::string_view kOs = "windows";

inline constexpr std::chrono::seconds kInitialBackoff{2};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kWelcomeTimeout{10};
inline constexpr std::chrono::seconds kFlushDelay{1};
// How long leaving the loop at exit waits, after the hang-up, for the
// signaling writer to put the goodbye and the websocket's close on the wire.
// With the hang-up it stays within the exit's wait for the engine thread.
inline constexpr std::chrono::milliseconds kGoodbyeWait{1000};
// The most viewers a share holds at once: far more than a real share has,
// and few enough that a server announcing joins without end cannot make
// the host open connections until it runs out of memory. A join beyond it
// is refused.
inline constexpr std::size_t kMaxViewers = 200;

enum class SignalState : std::uint8_t {
  Off = 0,
  Joining = 1,       // session started, no welcome yet
  Joined = 2,        // welcome accepted
  Reconnecting = 3,  // waiting to join again
};

// The clock of the engine's scheduler as the toolkit's Clock, for the
// telemetry queue's merge deadline.
class SchedulerClock final : public base::Clock {
 public:
  explicit SchedulerClock(std::shared_ptr<webrtc::net::Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  std::chrono::steady_clock::time_point now() const override { return scheduler_->now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

 private:
  std::shared_ptr<webrtc::net::Scheduler> scheduler_;
};

// The codec to use for `wanted`: H.264 when the probe has no encoder for
// HEVC or AV1 (with a warning).
media::VideoCodec resolve_codec(const media::MediaProbe& probe, media::VideoCodec wanted);

class Engine {
 public:
  // The state the loop starts with. `executor` is the engine thread's,
  // `blocking` the pool for blocking work; both outlive the engine.
  Engine(EngineServices services, boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
         EventSender events);
  Engine(EngineServices services, boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
         EngineChannels channels);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The run loop: returns after Shutdown (hanging up first) or when every
  // command sender is gone (without hanging up).
  boost::asio::awaitable<void> run(CommandReceiver commands);

  // --- events and telemetry -------------------------------------------
  // Sends through the loop's event sender (see emit() in handle.hpp).
  void emit(EngineEvent event);
  // Records one row (nothing without a session id) and flushes.
  void telemetry(std::string_view code, std::string_view fingerprint, std::string_view detail);
  // Moves queued rows into the link's channel without waiting.
  void flush_telemetry(bool urgent);

  // --- commands and session ---------------------------------------------
  boost::asio::awaitable<EngineResult> handle_command(EngineCommand command);
  boost::asio::awaitable<EngineResult> start_session(StartParams params);
  boost::asio::awaitable<void> stop_session();
  boost::asio::awaitable<EngineResult> apply_settings(QualitySettings settings);
  // After a codec change: every viewer gets a new connection and offer.
  boost::asio::awaitable<EngineResult> reopen_viewers();
  // The installed pipeline encodes `produced`: a session negotiated for
  // another codec switches to it as a codec change does (a new API object,
  // every viewer reopened with a new offer), with a log line; nothing when
  // they agree. When the API object cannot be built nothing changes.
  boost::asio::awaitable<EngineResult> adopt_pipeline_codec(media::VideoCodec produced);
  // Ends the live session completely; never fails.
  boost::asio::awaitable<void> hang_up();
  // Hands one message to the signaling writer, behind every one before it,
  // without waiting; "signaling closed" when the writer has ended. Nothing
  // is sent, and nothing fails, without a link. A writer so far behind that
  // its backlog is full is stuck: the link is dropped (its end follows on
  // the link's branch) and the message fails likewise.
  EngineResult send_signal(core::ClientMsg message);
  // Publishes the current viewers to the media tasks.
  void peers_snapshot();
  // Turns a viewer away because the share holds kMaxViewers: a warning (the
  // first and every 128th) and a telemetry row.
  void refuse_viewer(const core::PeerInfo& peer);
  // Records the "boot" and "probe" rows of a session start. The display
  // mode and the adapters are asked on the pool: both query the system.
  boost::asio::awaitable<void> report_boot_probe();

  // --- joining and reconnecting -------------------------------------------
  boost::asio::awaitable<void> reset_link();
  void join_room();
  boost::asio::awaitable<EngineResult> on_welcome(core::PeerId peer_id, std::vector<core::PeerInfo> peers,
                                                  std::vector<core::IceServer> ice, core::RoomCode room,
                                                  core::Role role);
  boost::asio::awaitable<void> on_signal_event(SignalEvent event);
  boost::asio::awaitable<void> on_link_end();
  boost::asio::awaitable<void> rejoin();
  void grow_backoff();

  // --- session network ----------------------------------------------------
  // The ICE socket chosen at a start, with what the router and STUN said of it.
  struct PortChoice {
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    std::uint16_t port = 0;
    rtc::net::PortMapResult mapping;
    rtc::net::SrflxProbe probe;
  };
  boost::asio::awaitable<std::expected<PortChoice, EngineError>> choose_udp_port();
  // The session's NatState: the chosen socket, its mux and the API object.
  boost::asio::awaitable<std::expected<NatState, EngineError>> open_transport();
  // A new API object for `for_codec` over the session's mux.
  std::expected<std::shared_ptr<webrtc::Api>, EngineError> build_api(media::VideoCodec for_codec, bool for_main_first);
  boost::asio::awaitable<rtc::net::PortMapResult> map_router_port(std::uint16_t port);
  rtc::net::StunProbeConfig stun_config() const;
  // H.264 profiles are offered Main first with a hardware H.264 encoder.
  bool main_first() const;

  // --- the router lease ---------------------------------------------------
  boost::asio::awaitable<void> renew_nat_lease();

  // Viewers whose peer connection is connected.
  std::uint64_t connected_viewers() const;
  // Throws away the queued peer and state hints (after the viewers went).
  void drain_hints();
  // The "encoder" text of the joined event and the boot row's encoder name.
  std::string_view encoder_name() const;
  bool hardware_encoder() const;
  TimePoint now() const { return scheduler->now(); }

  // --- services ----------------------------------------------------------
  EngineServices services;
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<webrtc::net::Scheduler> scheduler;
  SchedulerClock clock;
  EngineLinks links;
  EngineReceivers inbox;
  ViewerSet& viewers;
  MediaControl& media;

  // --- session and signaling ---------------------------------------------
  std::optional<core::RoomCode> room;
  bool room_active = false;
  std::string display_name;
  std::string signal_url;
  std::optional<std::string> password;
  std::string session_id;  // empty: no telemetry
  std::optional<std::string> resume_token;
  std::optional<core::PeerId> self_id;
  std::uint64_t epoch = 0;
  SignalState signal_state = SignalState::Off;
  bool joining = false;
  bool welcomed = false;  // a welcome of this session was accepted
  std::chrono::nanoseconds reconnect_backoff = kInitialBackoff;
  std::optional<SignalOutbox> signal_tx;
  ServerInbox signal_rx;
  std::vector<core::IceServer> ice_servers;
  core::ObsQueue obs;

  // --- media settings ----------------------------------------------------
  media::MediaProbe probe;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::uint32_t target_kbps = 10000;
  std::uint32_t encoder_kbps = 10000;
  std::optional<std::uint32_t> pending_kbps;
  media::VideoCodec codec = media::VideoCodec::H264;
  bool force_software = false;
  bool use_test_source = false;
  bool exclude_discord = false;
  media::CaptureTarget capture_target{media::CaptureTarget::Monitor{}};
  std::uint64_t video_generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> current_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool video_starting = false;
  bool encoder_started = false;

  // --- viewers and network -----------------------------------------------
  Abr abr{10000};
  std::optional<NatState> nat;
  // Looked up at each start, off the engine thread; what the status line, the
  // candidates and the router mapping of the session use.
  rtc::net::HostNetwork host_network;
  // The ICE port to try first at the next start: the port of the last
  // session that got a router mapping, 0 for none. The engine lives as long
  // as the process, so this is the process-wide value.
  std::uint16_t kept_udp_port = 0;

 private:
  std::optional<TimePoint> flush_deadline();
  std::optional<TimePoint> housekeeping_deadline();
  boost::asio::awaitable<void> housekeeping();
  // Until the ICE port can be bound again, at most 500 ms.
  boost::asio::awaitable<void> wait_for_port(std::uint16_t port);
  // Until the writer of the link the last hang-up let go has ended, at most kGoodbyeWait.
  boost::asio::awaitable<void> wait_for_goodbye();

  FastRandom random_;
  // When the flush timer and the rejoin were armed: they fire that long after,
  // whatever else the loop handles in between.
  std::optional<TimePoint> flush_armed_at_;
  std::optional<TimePoint> rejoin_due_;
  // The hold instant for which housekeeping already ran: a held target that
  // did not warrant a step arms no timer again until the next step.
  std::optional<TimePoint> hold_handled_for_;
  // When the current link's welcome was accepted, and the backoff that the
  // welcome reset.
  std::optional<TimePoint> link_since_;
  std::chrono::nanoseconds backoff_before_welcome_ = kInitialBackoff;
  // The reason of the last failed connect that was logged (cut as logged),
  // until a welcome is accepted or a session starts: the same reason at
  // every reconnect is logged once.
  std::optional<std::string> logged_connect_failure_;
  base::log::DropCounter refused_viewers_;
  // The end signal of the writer that the last hang-up left to send the goodbye.
  std::optional<base::Receiver<std::monostate>> goodbye_;
};

}  // namespace velto::rtc::engine
