// The window's commands: start, stop, kick, capture switch and settings.

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/random.hpp"
#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

namespace {

constexpr std::string_view kPipelineTarget = "velto_rtc::engine::pipeline";

// A kbps below Abr::kMinKbps becomes kMinKbps and one above kMaxKbps becomes kMaxKbps, so Abr and
// the bitrate-change test in apply_settings always see a value in range.
std::uint32_t clamp_kbps(std::uint32_t kbps) { return std::clamp(kbps, Abr::kMinKbps, Abr::kMaxKbps); }

// A version 4 UUID as 32 lower-case hexadecimal digits.
std::string new_session_id() {
  std::array<std::byte, 16> bytes;
  base::fill_random(bytes);
  // Keeps the low four bits and sets the high ones to 0100, the version 4 marker: a random 0xab
  // becomes 0x4b.
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};
  // Forces the top two bits to 10, the variant marker: 0xff becomes 0xbf, 0x12 becomes 0x92.
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};
  std::string out;
  out.reserve(32);
  // Two digits per byte with the leading zero kept (0x0a gives "0a"), so the 16 bytes always give
  // 32 characters, without dashes.
  for (const auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned>(b));
  return out;
}

}  // namespace

// H.264 is taken without asking the probe; any other codec falls back to H.264 when the probe
// reports no encoder for it.
media::VideoCodec resolve_codec(const media::MediaProbe& probe, media::VideoCodec wanted) {
  if (wanted == media::VideoCodec::H264) return wanted;
  if (!probe.encoder(wanted)) {
    base::log::warn(kPipelineTarget, "{} encoder missing; using H264", media::name(wanted));
    return media::VideoCodec::H264;
  }
  return wanted;
}

// Also read by apply_settings as the old value, to see whether the API object must be rebuilt.
bool Engine::main_first() const { return codec == media::VideoCodec::H264 && !force_software; }

// Commands are tested in turn; one that matches none of them is Shutdown, which the run loop
// handles itself, so success is returned.
boost::asio::awaitable<EngineResult> Engine::handle_command(EngineCommand command) {
  if (auto* start = command.get_if<EngineCommand::Start>()) co_return co_await start_session(std::move(start->params));
  if (command.is<EngineCommand::Stop>()) {
    co_await stop_session();
    co_return EngineResult{};
  }
  if (auto* kick = command.get_if<EngineCommand::Kick>()) {
    core::ClientMsg message = core::ClientMsg::Kick{.peer_id = std::move(kick->peer_id)};
    // A kick that cannot be sent is only logged; the command still succeeds.
    auto sent = send_signal(std::move(message));
    if (!sent) base::log::debug(kEngineTarget, "kick: {}", sent.error().message());
    co_return EngineResult{};
  }
  if (auto* target = command.get_if<EngineCommand::SwitchCapture>()) {
    co_await media.switch_capture(*this, std::move(target->target));
    co_return EngineResult{};
  }
  if (auto* apply = command.get_if<EngineCommand::ApplySettings>()) co_return co_await apply_settings(apply->settings);
  co_return EngineResult{};  // Shutdown: the run loop's own
}

boost::asio::awaitable<EngineResult> Engine::start_session(StartParams params) {
  // A start while a session joins or runs changes nothing and reports success.
  if (signal_state != SignalState::Off) co_return EngineResult{};
  // Without these the join would never be tried, and the window would wait
  // in its starting state for ever.
  if (params.display_name.empty()) co_return std::unexpected(EngineError("cannot start: empty display name"));
  if (params.signal_url.empty()) co_return std::unexpected(EngineError("cannot start: empty signaling url"));

  use_test_source = params.use_test_source;
  capture_target = params.capture_target;
  signal_state = SignalState::Joining;
  // Gives this session a number of its own; Starting carries it, and stop_session captures it for
  // Ended.
  ++epoch;
  logged_connect_failure_.reset();
  force_software = params.force_software;
  // Forced software always means AV1, whatever codec was asked for.
  codec = force_software ? media::VideoCodec::Av1 : resolve_codec(probe, params.codec);
  // The same floors as apply_settings: a 100x100 request becomes 320x180, and 0 fps becomes 1.
  width = std::max<std::uint32_t>(params.width, 320);
  height = std::max<std::uint32_t>(params.height, 180);
  fps = params.fps == 0 ? 1 : params.fps;
  abr = Abr(clamp_kbps(params.kbps));
  target_kbps = abr.current_kbps;
  display_name = std::move(params.display_name);
  signal_url = std::move(params.signal_url);
  password = std::move(params.password);
  exclude_discord = params.exclude_discord;
  reconnect_backoff = kInitialBackoff;
  room = params.room;
  room_active = true;
  welcomed = false;

  session_id = new_session_id();
  encoder_started = false;
  obs = core::ObsQueue(clock);
  viewers.clear_ice_restarts();

  // The host's network is looked up on the blocking pool so the engine thread goes on serving
  // meanwhile.
  host_network = co_await boost::asio::co_spawn(
      blocking, []() -> boost::asio::awaitable<rtc::net::HostNetwork> { co_return rtc::net::look_up_host_network(); },
      boost::asio::use_awaitable);
  auto opened = co_await open_transport();
  // The state goes back to Off, so a later start is not turned away by the check above.
  if (!opened) {
    signal_state = SignalState::Off;
    room_active = false;
    co_return std::unexpected(opened.error());
  }

  const std::string summary = opened->summary(host_network.lan);
  // No public address still lets the session go on, reachable only on the local network.
  const bool blocked = !opened->public_addr;
  telemetry("ice", "ice:nat", summary);
  if (blocked) telemetry("ice", "ice:blocked", summary);
  emit(EngineEvent::Log{fmt::format("ice {}", summary)});
  emit(EngineEvent::Nat{.reachable = !blocked});
  if (blocked) emit(EngineEvent::Log{"LAN-only: no public UDP mapping; same-wifi may still work"});
  // The previous NAT state is destroyed before the new one takes its place.
  nat.reset();
  nat.emplace(std::move(*opened));

  co_await report_boot_probe();
  emit(EngineEvent::Starting{.epoch = epoch, .room = *room});
  emit(EngineEvent::Bitrate{.kbps = target_kbps, .cap_kbps = abr.max_kbps});
  co_await media.start_video(*this);
  co_await media.start_audio(*this);
  co_await reset_link();
  join_room();
  co_return EngineResult{};
}

boost::asio::awaitable<void> Engine::stop_session() {
  // Read before hang_up raises the epoch, so Ended names the session that stopped, not the next
  // number.
  const std::uint64_t stopped = epoch;
  co_await hang_up();
  emit(EngineEvent::Viewers{.count = 0});
  emit(EngineEvent::Ended{.epoch = stopped});
}

boost::asio::awaitable<EngineResult> Engine::apply_settings(QualitySettings settings) {
  // Settings that arrive while no session runs are ignored and reported as success.
  if (signal_state == SignalState::Off) co_return EngineResult{};

  const media::VideoCodec new_codec =
      settings.force_software ? media::VideoCodec::Av1 : resolve_codec(probe, settings.codec);
  const media::VideoCodec old_codec = codec;
  const bool old_main_first = main_first();
  const bool new_main_first = new_codec == media::VideoCodec::H264 && !settings.force_software;
  // The H.264 profile order counts as a codec change too: after adopt_pipeline_codec switched a
  // forced-software session to H.264, turning software off keeps H.264 but flips main_first from
  // false to true.
  const bool codec_change = new_codec != old_codec || new_main_first != old_main_first;

  // The new API object comes first: viewers negotiated for the old codec
  // must never receive frames of the new one, so when it cannot be built
  // nothing changes at all.
  std::shared_ptr<webrtc::Api> new_api;
  // Without a transport there is no API object to replace, so only the fields below change.
  if (codec_change && nat) {
    auto built = build_api(new_codec, new_main_first);
    if (!built) co_return std::unexpected(built.error());
    new_api = std::move(*built);
  }

  const std::uint32_t new_width = std::max<std::uint32_t>(settings.width, 320);
  const std::uint32_t new_height = std::max<std::uint32_t>(settings.height, 180);
  const std::uint32_t new_fps = settings.fps == 0 ? 1 : settings.fps;
  const bool video_changed = new_width != width || new_height != height || new_fps != fps || new_codec != codec ||
                             settings.force_software != force_software;
  const std::uint32_t new_kbps = clamp_kbps(settings.kbps);
  // Compared with the cap from the last setting, not the adapted current rate: a rate lowered by
  // Abr under an unchanged cap is no change.
  const bool bitrate_changed = new_kbps != abr.max_kbps;
  const bool discord_changed = settings.exclude_discord != exclude_discord;

  width = new_width;
  height = new_height;
  fps = new_fps;
  force_software = settings.force_software;
  codec = new_codec;
  exclude_discord = settings.exclude_discord;
  if (bitrate_changed) {
    abr = Abr(new_kbps);
    // A bitrate-only change is retargeted in place below, against the
    // previous target; a video restart takes the new one from here.
    if (video_changed) target_kbps = abr.current_kbps;
  }

  // The exclude-Discord flag only reaches the sound on a restart.
  if (discord_changed) co_await media.start_audio(*this);
  if (video_changed) {
    telemetry("encode_ok", "encode:apply",
              fmt::format("{}x{}@{} {} {}k", width, height, fps, media::name(codec), target_kbps));
    co_await media.start_video(*this);
  } else if (bitrate_changed) {
    // A bitrate-only change goes to the running encoder, which may restart if it must.
    media.apply_abr(*this, new_kbps, true);
  }

  // The new API object is installed only after the pipeline restarted; the viewers are then
  // reopened with it and reopen_viewers logs instead of the line below.
  if (codec_change) {
    if (new_api) nat->api = std::move(new_api);
    co_return co_await reopen_viewers();
  }
  if (discord_changed || video_changed || bitrate_changed) emit(EngineEvent::Log{"configuração aplicada"});
  co_return EngineResult{};
}

boost::asio::awaitable<EngineResult> Engine::adopt_pipeline_codec(media::VideoCodec produced) {
  if (produced == codec) co_return EngineResult{};
  // Viewers negotiated for the session's codec cannot decode the other one:
  // the session follows what the pipeline really encodes.
  const bool new_main_first = produced == media::VideoCodec::H264 && !force_software;
  std::shared_ptr<webrtc::Api> new_api;
  // Built before the codec changes, so a failure leaves the session on its old codec.
  if (nat) {
    auto built = build_api(produced, new_main_first);
    if (!built) co_return std::unexpected(built.error());
    new_api = std::move(*built);
  }
  base::log::warn(kPipelineTarget, "pipeline encodes {}, session negotiated {}: switching the session to {}", produced,
                  codec, produced);
  codec = produced;
  if (new_api) nat->api = std::move(new_api);
  // With no viewers, the next ones to join already use the new API object.
  if (viewers.ids().empty()) co_return EngineResult{};
  co_return co_await reopen_viewers();
}

boost::asio::awaitable<EngineResult> Engine::reopen_viewers() {
  // The labels are saved here because removing a viewer drops them, and they are put back on each
  // reopened viewer.
  struct Former {
    core::PeerId id;
    std::optional<std::string> client;
  };
  std::vector<Former> former;
  for (auto& id : viewers.ids()) {
    auto client = viewers.client_label(id);
    former.push_back({std::move(id), std::move(client)});
  }
  // Every viewer is removed before any is reopened, and the emptied set is published so the media
  // tasks stop sending the old codec.
  for (const auto& viewer : former) co_await viewers.remove(viewer.id);
  peers_snapshot();

  // A viewer that cannot be reopened is gone: the others are still
  // reopened, the window is told of each loss, and the first error is
  // reported once all were tried.
  std::optional<EngineError> first_error;
  for (auto& viewer : former) {
    // Any isolation the window shows for this viewer is cleared, as it gets a new connection.
    emit(EngineEvent::PeerIsolated{.peer_id = viewer.id, .isolated = false});
    auto opened = co_await viewers.open_peer(*this, viewer.id);
    if (!opened) {
      if (!first_error) first_error = opened.error();
      // A viewer that failed to reopen is dropped everywhere: the bitrate controller, the ICE
      // restart records and the set.
      abr.remove_peer(viewer.id);
      viewers.forget_ice_restart(viewer.id);
      co_await viewers.remove(viewer.id);
      emit(EngineEvent::PeerLeft{.peer_id = std::move(viewer.id)});
      continue;
    }
    viewers.set_client_label(viewer.id, std::move(viewer.client));
  }
  if (first_error) peers_snapshot();
  // The count is sent in both outcomes, so the window matches the viewers left.
  emit(EngineEvent::Viewers{.count = connected_viewers()});
  if (first_error) co_return std::unexpected(std::move(*first_error));
  emit(EngineEvent::Log{"codec novo; viewers reconectam"});
  co_return EngineResult{};
}

}  // namespace velto::rtc::engine
