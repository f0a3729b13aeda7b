// The engine's commands and session life on its own thread, with stand-in
// viewers and media, the real shared socket and STUN servers on loopback,
// and a signaling address where nothing listens.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rtc/engine/emit.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::start_params;

// Nothing listens on port 1: every connect is refused at once.
constexpr std::string_view kNowhere = "ws://127.0.0.1:1";
// Dereferenced without a check; Starting events and the "connecting" line in these tests name this
// room.
const core::RoomCode kRoom = *core::RoomCode::parse("ABC123");

// Starts a session whose joins fail, and waits until the first attempt has
// failed and its rejoin is armed 4 s later.
void start_unjoined(EngineHarness& h) {
  // The signaling address refuses at once, so each attempt logs "connecting " and fails right
  // away; the wait then sees the first rejoin timer armed 4 s ahead.
  h.send(EngineCommand::Start{start_params(std::string(kNowhere))});
  h.next_log("connecting ");
  ASSERT_TRUE(h.wait_armed_in(4s));
}

// Start checks the display name first and then the signaling url; each failure is reported as one
// Error event, and neither one changes the signal state or starts video.
TEST(EngineSession, StartWithoutNameOrAddressFailsWithAnError) {
  EngineHarness h;
  // The media probe line is always the engine's first event, before any command is handled.
  EXPECT_TRUE(h.next_of<EngineEvent::Log>().text.starts_with("media probe "));
  auto params = start_params(std::string(kNowhere));
  params.display_name.clear();
  h.send(EngineCommand::Start{params});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Error{"cannot start: empty display name"}));

  params = start_params("");
  h.send(EngineCommand::Start{params});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Error{"cannot start: empty signaling url"}));
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.signal_state; }), SignalState::Off);
  EXPECT_EQ(h.media->video_starts, 0);
}

// An idle Stop still answers Viewers{0} then Ended{0}, and it still bumps the epoch: Ended carries
// the old value 0, and afterwards the epoch reads 1.
TEST(EngineSession, StopWhileIdleStillAnswersWithViewersAndEnded) {
  EngineHarness h;
  h.next_of<EngineEvent::Log>();
  h.send(EngineCommand::Stop{});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Ended{0}));
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.epoch; }), 1u);
}

// The parameters are out of range on purpose. The test expects width 100 to become 320, height 100
// to become 180, fps 0 to become 1, and kbps 999999 to be capped at 50000, which is both the
// Bitrate target and its cap.
TEST(EngineSession, StartReportsReachabilityThenStartsMediaAndJoins) {
  velto::test::LogCapture logs;
  EngineHarness h;
  auto params = start_params(std::string(kNowhere));
  params.width = 100;
  params.height = 100;
  params.fps = 0;
  params.kbps = 999999;
  h.send(EngineCommand::Start{params});

  // Loopback STUN answers are not public: the session is LAN-only.
  EXPECT_TRUE(h.next_of<EngineEvent::Log>().text.starts_with("media probe "));
  // The ICE line's contents depend on the local sockets, so only its prefix is checked.
  const auto ice = h.next();
  ASSERT_TRUE(ice.is<EngineEvent::Log>());
  EXPECT_TRUE(ice.get_if<EngineEvent::Log>()->text.starts_with("ice udp=")) << ice.get_if<EngineEvent::Log>()->text;
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Nat{false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Log{"LAN-only: no public UDP mapping; same-wifi may still work"}));
  // The first session after construction gets epoch 1, because a fresh engine holds 0.
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Starting{.epoch = 1, .room = kRoom}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Bitrate{.kbps = 50000, .cap_kbps = 50000}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Log{"connecting ws://127.0.0.1:1 room ABC123"}));

  struct Recorded {
    std::uint32_t width, height, fps, max_kbps;
    std::size_t session_id_size;
    std::vector<std::string> queued;
    bool nat;
  };
  const auto r = h.on_engine([](Engine& e) {
    std::vector<std::string> queued;
    for (const auto& row : e.obs.priority) queued.push_back(*row.get_if<core::ClientMsg::Obs>()->fingerprint);
    return Recorded{e.width, e.height, e.fps, e.abr.max_kbps, e.session_id.size(), queued, e.nat.has_value()};
  });
  EXPECT_EQ(r.width, 320u);
  EXPECT_EQ(r.height, 180u);
  EXPECT_EQ(r.fps, 1u);
  EXPECT_EQ(r.max_kbps, 50000u);
  // The session id is generated at start, and its length is expected to be 32 characters.
  EXPECT_EQ(r.session_id_size, 32u);
  // The NAT state is kept even though the session is LAN-only; only its public mapping is missing.
  EXPECT_TRUE(r.nat);
  // Rows wait for a link; the failed connect adds its own.
  ASSERT_TRUE(h.wait_armed_in(4s));
  EXPECT_TRUE(logs.contains("join_room ws://127.0.0.1:1 ABC123 epoch=1"));
  const auto queued = h.on_engine([](Engine& e) {
    std::vector<std::string> out;
    for (const auto& row : e.obs.priority) out.push_back(*row.get_if<core::ClientMsg::Obs>()->fingerprint);
    return out;
  });
  // Rows queue in priority order while there is no link: the two ICE rows, boot, probe, and then
  // the failed connect's own row.
  EXPECT_EQ(queued, (std::vector<std::string>{"ice:nat", "ice:blocked", "boot", "probe", "signal_fail:connect"}));
  EXPECT_EQ(h.media->video_starts, 1);
  EXPECT_EQ(h.media->audio_starts, 1);
}

TEST(EngineSession, TheBootRowAsksTheSystemAwayFromTheEngineThread) {
  // Both queries talk to the system (a display server, the graphics driver):
  // the engine thread must not wait on them.
  std::mutex mutex;
  // Both services append their calling thread id under the mutex, because they may run at the same
  // time on pool threads.
  std::vector<std::thread::id> asked_on;
  auto record = [&] {
    std::lock_guard lock(mutex);
    asked_on.push_back(std::this_thread::get_id());
  };
  EngineHarness h([&](EngineServices& s) {
    s.display_mode = [&] {
      record();
      return std::optional(DisplayMode{.width = 2560, .height = 1440, .refresh_hz = 144});
    };
    s.gpu_adapters = [&] {
      record();
      return std::string("Test GPU 512MB out=1");
    };
  });
  start_unjoined(h);
  // Reads the engine thread's id together with the boot row's text, so the ids recorded by the
  // services can be compared with it.
  const auto [engine_thread, boot] = h.on_engine([](Engine& e) {
    std::string detail;
    for (const auto& row : e.obs.priority) {
      const auto& obs = *row.get_if<core::ClientMsg::Obs>();
      if (obs.fingerprint == "boot") detail = obs.msg.value_or("");
    }
    return std::pair(std::this_thread::get_id(), detail);
  });
  // The panel comes from the display_mode service; 144 Hz stays 144, as nominal_refresh maps 144
  // to itself.
  EXPECT_NE(boot.find(" panel=2560x1440@144 "), std::string::npos) << boot;
  EXPECT_TRUE(boot.ends_with(" gpus=[Test GPU 512MB out=1]")) << boot;
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked_on.size(), 2u);
  // Two queries were made, and neither one ran on the engine thread.
  for (const auto id : asked_on) EXPECT_NE(id, engine_thread);
}

// A Start while a session runs is ignored. Stop's answer is therefore the next event, the epoch
// stays as it was, and video has started only once.
TEST(EngineSession, ASecondStartWhileASessionRunsChangesNothing) {
  EngineHarness h;
  start_unjoined(h);
  const auto epoch = h.on_engine([](Engine& e) { return e.epoch; });
  h.send(EngineCommand::Start{start_params(std::string(kNowhere))});
  h.send(EngineCommand::Stop{});
  // The stop's answer comes first: the second start emitted nothing.
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Ended{epoch}));
  EXPECT_EQ(h.media->video_starts, 1);
}

// Rejoin delays double from 4 s (4, 8, 16) and would reach 32 s next, but are capped at 30 s and
// stay there. Each round confirms the timer is armed at that delay, checks that nothing fires 1 ms
// early, and sees the new attempt on the last millisecond.
TEST(EngineSession, FailedConnectsBackOffFourEightSixteenThenThirty) {
  EngineHarness h;
  start_unjoined(h);
  for (const auto backoff : {4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(backoff.count());
    ASSERT_TRUE(h.wait_armed_in(backoff));
    h.advance(backoff - 1ms);
    EXPECT_TRUE(h.drain().empty());  // not yet
    h.advance(1ms);
    h.next_log("connecting ");
  }
}

TEST(EngineSession, StopHangsUpAndEndsWithTheFinishedSessionsEpoch) {
  EngineHarness h;
  start_unjoined(h);
  // Two viewers known only by label; Stop must remove both without reporting them as PeerLeft.
  h.on_engine([](Engine& e) {
    e.viewers.set_client_label("v1", std::nullopt);
    e.viewers.set_client_label("v2", std::nullopt);
  });
  h.send(EngineCommand::Stop{});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  // Ended carries the epoch of the session that finished (1), and the counter then moves on to 2.
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Ended{1}));
  struct After {
    std::uint64_t epoch;
    SignalState state;
    bool room_active, nat, joining;
    std::uint16_t kept;
  };
  const auto after = h.on_engine([](Engine& e) {
    return After{e.epoch, e.signal_state, e.room_active, e.nat.has_value(), e.joining, e.kept_udp_port};
  });
  EXPECT_EQ(after.epoch, 2u);
  EXPECT_EQ(after.state, SignalState::Off);
  EXPECT_FALSE(after.room_active);
  EXPECT_FALSE(after.nat);
  EXPECT_EQ(after.kept, 0);  // no router mapping
  EXPECT_EQ(h.media->video_stops, 1);
  EXPECT_EQ(h.media->audio_stops, 1);
  // Viewers are removed in label order, and the viewer map is left empty.
  EXPECT_EQ(h.viewers->removed, (std::vector<core::PeerId>{"v1", "v2"}));
  EXPECT_TRUE(h.viewers->entries.empty());
  // No PeerLeft for the viewers a hang-up closes.
  for (const auto& e : h.seen) EXPECT_FALSE(e.is<EngineEvent::PeerLeft>());
}

// The start used 1280x720 at 30 fps and 8000 kbps, as the recorded target_before and later width
// checks show, so only the bitrate differs. The encoder is retargeted rather than restarted, and
// the bitrate ceiling follows the new value.
TEST(EngineSession, BitrateOnlySettingsRetargetInPlace) {
  EngineHarness h;
  start_unjoined(h);
  h.send(EngineCommand::ApplySettings{QualitySettings{.width = 1280, .height = 720, .fps = 30, .kbps = 12000}});
  // The settings confirmation is a log line in the UI's language.
  EXPECT_EQ(h.next_of<EngineEvent::Log>().text, "configuração aplicada");
  EXPECT_EQ(h.media->video_starts, 1);  // only the start's
  // The encoder is retargeted against the previous target, so it can be done in place.
  EXPECT_EQ(
      h.media->abr_calls,
      (std::vector<test::StandInMedia::AbrCall>{{.kbps = 12000, .restart_allowed = true, .target_before = 8000}}));
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.abr.max_kbps; }), 12000u);

  // The same settings again: nothing to do, nothing said.
  h.send(EngineCommand::ApplySettings{QualitySettings{.width = 1280, .height = 720, .fps = 30, .kbps = 12000}});
  // Stop's Viewers{0} being the next event proves the repeated settings emitted nothing, not even
  // the confirmation line.
  h.send(EngineCommand::Stop{});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
}

// A new size restarts the video instead of retargeting it, so no ABR call is made and a second
// video start is counted.
TEST(EngineSession, NewSizeRestartsTheVideoWithItsTelemetry) {
  EngineHarness h;
  start_unjoined(h);
  h.send(EngineCommand::ApplySettings{QualitySettings{.width = 1920, .height = 1080, .fps = 60, .kbps = 8000}});
  EXPECT_EQ(h.next_of<EngineEvent::Log>().text, "configuração aplicada");
  EXPECT_EQ(h.media->video_starts, 2);
  EXPECT_TRUE(h.media->abr_calls.empty());
  // The restart's telemetry is the newest priority row, and it summarizes the new setup as
  // WxH@fps, codec, and kbps.
  const auto last = h.on_engine([](Engine& e) { return e.obs.priority.back(); });
  EXPECT_EQ(last.get_if<core::ClientMsg::Obs>()->fingerprint, "encode:apply");
  EXPECT_EQ(last.get_if<core::ClientMsg::Obs>()->msg, "1920x1080@60 H.264 8000k");
}

// Forcing software moves the session to AV1 (checked below). Each viewer is isolated and reopened
// in label order, the count drops to 0 until they reconnect, and client labels survive the reopen.
TEST(EngineSession, SoftwareEncoderReopensEveryViewerWithTheNewCodec) {
  EngineHarness h;
  start_unjoined(h);
  h.on_engine([](Engine& e) {
    e.viewers.set_client_label("a", "client-a");
    e.viewers.set_client_label("b", "client-b");
  });
  h.send(EngineCommand::ApplySettings{
      QualitySettings{.width = 1280, .height = 720, .fps = 30, .kbps = 8000, .force_software = true}});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"a", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"b", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Log{"codec novo; viewers reconectam"}));
  EXPECT_EQ(h.viewers->opened, (std::vector<core::PeerId>{"a", "b"}));
  EXPECT_EQ(h.viewers->entries.at("a").client, "client-a");
  EXPECT_EQ(h.viewers->entries.at("b").client, "client-b");
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.codec; }), media::VideoCodec::Av1);
  EXPECT_EQ(h.media->video_starts, 2);
}

TEST(EngineSession, AViewerThatCannotBeReopenedIsReportedAndTheOthersStillAre) {
  EngineHarness h;
  start_unjoined(h);
  h.on_engine([](Engine& e) {
    for (const auto* id : {"a", "b", "c"}) e.viewers.set_client_label(id, std::nullopt);
  });
  // Only "a" fails to reopen: it leaves right after its isolation, the others are still reopened,
  // and the failure is reported as an Error after the count.
  h.viewers->fail_open = {"a"};
  h.send(EngineCommand::ApplySettings{
      QualitySettings{.width = 1280, .height = 720, .fps = 30, .kbps = 8000, .force_software = true}});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"a", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerLeft{"a"}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"b", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"c", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Error{"open a failed"}));
  // Opening was attempted for all three, but only "b" and "c" remain.
  EXPECT_EQ(h.viewers->opened, (std::vector<core::PeerId>{"a", "b", "c"}));
  EXPECT_EQ(h.viewers->ids(), (std::vector<core::PeerId>{"b", "c"}));
}

TEST(EngineSession, ACodecWhoseApiCannotBeBuiltKeepsTheOldCodecAndViewers) {
  int builds = 0;
  // The first build, made at start, succeeds; any later build fails. This lets the codec change
  // reach a failing api build.
  EngineHarness h([&](EngineServices& s) {
    s.build_api = [&builds](const std::shared_ptr<webrtc::ice::UdpMux>&, media::VideoCodec,
                            bool) -> std::expected<std::shared_ptr<webrtc::Api>, EngineError> {
      if (++builds > 1) return std::unexpected(EngineError("build api", "no av1"));
      return std::shared_ptr<webrtc::Api>();
    };
  });
  start_unjoined(h);
  h.on_engine([](Engine& e) { e.viewers.set_client_label("a", std::nullopt); });
  h.send(EngineCommand::ApplySettings{
      QualitySettings{.width = 1920, .height = 1080, .fps = 30, .kbps = 8000, .force_software = true}});
  // The Error text is the first part of the EngineError, and the codec, the software flag, the
  // size, the video, and the viewers all stay as they were.
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Error{"build api"}));
  struct Kept {
    media::VideoCodec codec;
    bool force_software;
    std::uint32_t width;
  };
  const auto kept = h.on_engine([](Engine& e) { return Kept{e.codec, e.force_software, e.width}; });
  EXPECT_EQ(kept.codec, media::VideoCodec::H264);
  EXPECT_FALSE(kept.force_software);
  EXPECT_EQ(kept.width, 1280u);
  EXPECT_EQ(h.media->video_starts, 1);
  EXPECT_TRUE(h.viewers->removed.empty());
  EXPECT_EQ(h.viewers->ids(), (std::vector<core::PeerId>{"a"}));
}

// A Kick with no signaling writer is a quiet success: Stop's Viewers{0} is the next event, with no
// Error before it.
TEST(EngineSession, KickWithoutALinkSendsNothingAndSucceeds) {
  EngineHarness h;
  h.next_of<EngineEvent::Log>();
  h.send(EngineCommand::Kick{"v1"});
  h.send(EngineCommand::Stop{});
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
}

TEST(EngineSession, AClosedWriterFailsASendAndAKickOnItIsOnlyLogged) {
  velto::test::LogCapture logs;
  EngineHarness h;
  h.next_of<EngineEvent::Log>();
  {
    // The receiving end is dropped at the end of this block, so the engine keeps only the sender
    // of a closed channel.
    auto [tx, rx] = base::make_channel<core::ClientMsg>(64);
    h.on_engine([&](Engine& e) { e.signal_tx = tx; });
  }  // the writer's end is gone
  const auto sent = h.on_engine([](Engine& e) {
    core::ClientMsg bye = core::ClientMsg::Bye{};
    return e.send_signal(std::move(bye));
  });
  ASSERT_FALSE(sent);
  // A send on a closed writer fails with "signaling closed".
  EXPECT_EQ(sent.error().text(), "signaling closed");
  h.send(EngineCommand::Kick{"v1"});
  h.send(EngineCommand::Stop{});  // handled after the kick
  h.next_of<EngineEvent::Ended>();
  // The kick's failed send shows up only as a log line prefixed "kick: ", not as an Error event.
  EXPECT_TRUE(logs.contains("kick: signaling closed"));
}

TEST(EngineSession, BitrateHoldWakesHousekeepingOnceAtTwelveSeconds) {
  EngineHarness h;
  start_unjoined(h);
  // A cap plus a hold start arm a housekeeping wake 12 s after the hold began. Rejoins are turned
  // off so that no other timer competes with it.
  const auto held_at = h.on_engine([](Engine& e) {
    e.room_active = false;  // no rejoin in between
    e.abr.caps["v"] = 3000;
    e.abr.hold_since = e.now();
    return e.now();
  });
  // Another command passes, and the hold keeps its deadline.
  h.send(EngineCommand::Kick{"v"});
  // The wake is still set for held_at + 12 s after the Kick, so the Kick did not move it.
  ASSERT_TRUE(h.scheduler->wait_armed(held_at + 12s));
  h.advance(12s);
  ASSERT_TRUE(h.media->wait_call("rebalance"));
  // The held target did not warrant a step here: the same hold wakes no one
  // again, however many passes follow.
  for (int i = 0; i < 3; ++i) {
    // Each hint causes a pass that reaches media as feedback. Because the hold has already woken,
    // none of these passes rebalances again.
    h.on_engine(
        [](Engine& e) { (void)e.links.hint_tx.try_send(PeerHint{.peer_id = "v", .hint = PeerHint::KeyFrame{}}); });
    ASSERT_TRUE(h.media->wait_call("feedback"));
  }
  // An empty pass waits for the last hint's pass to finish before the rebalance count is read.
  EXPECT_EQ(h.on_engine([](Engine&) { return 0; }), 0);
  EXPECT_EQ(h.media->rebalances, 1);
}

// Shutdown hangs up without emitting Viewers or Ended. The event channel closes with the engine,
// which makes next() throw and ends the loop.
TEST(EngineSession, ShutdownHangsUpWithoutTheStopsEvents) {
  auto h = std::make_unique<EngineHarness>();
  start_unjoined(*h);
  h->send(EngineCommand::Shutdown{});
  auto media = h->media;
  // Everything after the shutdown: the channel closes with the engine, and
  // no Viewers or Ended came before that.
  for (;;) {
    try {
      const auto event = h->next(10s);
      EXPECT_FALSE(event.is<EngineEvent::Ended>());
    } catch (const std::runtime_error&) {
      break;
    }
  }
  // Destroying the harness ends the engine; the video is expected to have been stopped exactly
  // once.
  h.reset();
  EXPECT_EQ(media->video_stops, 1);
}

// The run loop ends once the command channel has no senders left. It does this without a hang-up,
// so no media stop is counted and the only event is the probe line.
TEST(EngineRun, EndsWithoutHangUpWhenEveryCommandSenderIsGone) {
  boost::asio::io_context io(1);
  boost::asio::thread_pool pool(1);
  auto [command_tx, command_rx] = base::make_channel<EngineCommand>(kCommandCapacity);
  auto [event_tx, event_rx] = base::make_channel<EngineEvent>(kEventCapacity);
  auto viewers = std::make_shared<test::FakeViewers>();
  auto media = std::make_shared<test::StandInMedia>();
  EngineServices services;
  services.viewers = viewers;
  services.media = media;
  bool ended = false;
  {
    Engine engine(services, io.get_executor(), pool.get_executor(), std::move(event_tx));
    boost::asio::co_spawn(io, engine.run(std::move(command_rx)), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended = true;
    });
    // One handler runs, enough for the first pass to reach its wait for a command.
    io.run_one();  // the first pass is waiting now
    { auto gone = std::move(command_tx); }
    io.run();
  }
  // Joining the pool ensures that no pool work outlives the objects it captured.
  pool.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(media->video_stops, 0);
  EXPECT_TRUE(event_rx.try_recv()->is<EngineEvent::Log>());  // the probe line only
  EXPECT_FALSE(event_rx.try_recv());
}

// What the pipeline really encodes wins over what the session negotiated.
struct ApiBuilds {
  std::vector<std::pair<media::VideoCodec, bool>> calls;  // codec, main_first
  bool fail_after_first = false;
};

// Each build records its codec and main_first. With fail_after_first set, the second and later
// builds fail; otherwise each one returns an empty api pointer.
void record_builds(EngineServices& s, const std::shared_ptr<ApiBuilds>& builds) {
  s.build_api = [builds](const std::shared_ptr<webrtc::ice::UdpMux>&, media::VideoCodec codec,
                         bool main_first) -> std::expected<std::shared_ptr<webrtc::Api>, EngineError> {
    builds->calls.emplace_back(codec, main_first);
    if (builds->fail_after_first && builds->calls.size() > 1) {
      return std::unexpected(EngineError("build api", "no av1"));
    }
    return std::shared_ptr<webrtc::Api>();
  };
}

// A pipeline reporting AV1 while the session negotiated H.264 switches the session, rebuilds the
// api, and reopens both viewers. Labels carry over, and a second report of the same codec builds
// and reopens nothing.
TEST(EngineSession, APipelineOfAnotherCodecSwitchesTheSessionAndReopensTheViewers) {
  velto::test::LogCapture logs;
  auto builds = std::make_shared<ApiBuilds>();
  EngineHarness h([&](EngineServices& s) { record_builds(s, builds); });
  start_unjoined(h);
  h.on_engine([](Engine& e) {
    e.viewers.set_client_label("a", "client-a");
    e.viewers.set_client_label("b", std::nullopt);
  });
  const auto switched = h.co_on_engine([](Engine& e) { return e.adopt_pipeline_codec(media::VideoCodec::Av1); });
  EXPECT_TRUE(switched);
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"a", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerIsolated{"b", false}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{0}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Log{"codec novo; viewers reconectam"}));
  EXPECT_EQ(h.viewers->opened, (std::vector<core::PeerId>{"a", "b"}));
  EXPECT_EQ(h.viewers->entries.at("a").client, "client-a");
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.codec; }), media::VideoCodec::Av1);
  // The session's own build, then the AV1 one.
  EXPECT_EQ(builds->calls, (std::vector<std::pair<media::VideoCodec, bool>>{{media::VideoCodec::H264, true},
                                                                            {media::VideoCodec::Av1, false}}));
  EXPECT_TRUE(logs.contains("pipeline encodes AV1, session negotiated H.264: switching the session to AV1"));

  // The same codec again changes nothing.
  EXPECT_TRUE(h.co_on_engine([](Engine& e) { return e.adopt_pipeline_codec(media::VideoCodec::Av1); }));
  EXPECT_EQ(builds->calls.size(), 2u);
  EXPECT_EQ(h.viewers->opened.size(), 2u);
}

// With no viewers, the switch only rebuilds the api and sets the codec; no viewer is opened and no
// Viewers count is emitted.
TEST(EngineSession, APipelineSwitchBeforeAnyViewerOnlyRebuildsTheApi) {
  auto builds = std::make_shared<ApiBuilds>();
  EngineHarness h([&](EngineServices& s) { record_builds(s, builds); });
  start_unjoined(h);
  EXPECT_TRUE(h.co_on_engine([](Engine& e) { return e.adopt_pipeline_codec(media::VideoCodec::Av1); }));
  EXPECT_EQ(builds->calls.size(), 2u);
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.codec; }), media::VideoCodec::Av1);
  EXPECT_TRUE(h.viewers->opened.empty());
  for (const auto& e : h.drain()) EXPECT_FALSE(e.is<EngineEvent::Viewers>());
}

// When the AV1 api cannot be built, the call returns the build error, and the codec and the
// viewers stay untouched.
TEST(EngineSession, APipelineSwitchWhoseApiCannotBeBuiltChangesNothing) {
  auto builds = std::make_shared<ApiBuilds>();
  builds->fail_after_first = true;
  EngineHarness h([&](EngineServices& s) { record_builds(s, builds); });
  start_unjoined(h);
  h.on_engine([](Engine& e) { e.viewers.set_client_label("a", std::nullopt); });
  const auto switched = h.co_on_engine([](Engine& e) { return e.adopt_pipeline_codec(media::VideoCodec::Av1); });
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text(), "build api");
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.codec; }), media::VideoCodec::H264);
  EXPECT_TRUE(h.viewers->removed.empty());
}

}  // namespace
}  // namespace velto::rtc::engine
