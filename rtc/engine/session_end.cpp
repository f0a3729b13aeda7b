// The end of a session and what the start and the viewers share with it:
// the boot records, sending to the server, publishing the viewers.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "platform/heap.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/records.hpp"
#include "rtc/net/port_mapping.hpp"
#include "rtc/net/udp_bind.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::rtc::engine {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long a hang-up waits for the ICE port to be free again, and how often it looks.
constexpr std::chrono::milliseconds kPortFreeWait{500};
constexpr std::chrono::milliseconds kPortFreePoll{20};

// Whether `port` can be bound again: dual-stack, else IPv4, with the
// connection-reset reports off; the socket is closed at once.
bool udp_port_free(const boost::asio::any_io_executor& executor, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  auto socket = rtc::net::bind_dual_stack_udp(executor, port);
  if (!socket) {
    boost::system::error_code ec;
    ip::udp::socket v4(executor);
    v4.open(ip::udp::v4(), ec);
    if (!ec) v4.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
    if (ec) return false;
    socket = std::move(v4);
  }
  return rtc::net::disable_udp_connreset(*socket).has_value();
}

struct SystemDisplay {
  std::optional<DisplayMode> mode;
  std::string adapters;
};

boost::asio::awaitable<SystemDisplay> query_system_display(std::function<std::optional<DisplayMode>()> display_mode,
                                                           std::function<std::string()> gpu_adapters) {
  co_return SystemDisplay{.mode = display_mode(), .adapters = gpu_adapters()};
}

}  // namespace

std::uint32_t nominal_refresh(std::uint32_t hz) {
  struct Band {
    std::uint32_t low, high, nominal;
  };
  constexpr Band kBands[] = {{0, 0, 60},     {58, 61, 60},    {71, 73, 72},    {74, 76, 75},    {89, 91, 90},
                             {98, 101, 100}, {118, 122, 120}, {143, 144, 144}, {164, 166, 165}, {239, 240, 240}};
  for (const auto& band : kBands) {
    if (hz >= band.low && hz <= band.high) return band.nominal;
  }
  return hz;
}

boost::asio::awaitable<void> Engine::report_boot_probe() {
  // Made a local first: g++ 12 mishandles temporaries inside a co_await expression.
  auto query = boost::asio::co_spawn(blocking, query_system_display(services.display_mode, services.gpu_adapters),
                                     boost::asio::use_awaitable);
  const SystemDisplay display = co_await std::move(query);
  std::string detail = boot_detail(display.mode, width, height, fps, target_kbps, codec, encoder_name(), probe,
                                   force_software, display.adapters);
  std::string notes;
  for (const auto& note : probe.notes) {
    if (!notes.empty()) notes += "; ";
    notes += note;
  }
  telemetry("boot", "boot", detail);
  telemetry("probe", "probe", notes);
}

std::string boot_detail(const std::optional<DisplayMode>& display, std::uint32_t width, std::uint32_t height,
                        std::uint32_t fps, std::uint32_t kbps, media::VideoCodec codec, std::string_view encoder,
                        const media::MediaProbe& probe, bool force_software, std::string_view adapters) {
  DisplayMode panel{.width = 1920, .height = 1080, .refresh_hz = 60};
  if (display && display->width >= 320 && display->height >= 240) {
    panel = DisplayMode{
        .width = display->width, .height = display->height, .refresh_hz = nominal_refresh(display->refresh_hz)};
  }
  std::string detail = fmt::format("{} {} panel={}x{}@{} want={}x{}@{} {}k codec={} enc={} cap={} gpu={}", "windows",
                                   "x86_64", panel.width, panel.height, panel.refresh_hz, width, height, fps, kbps,
                                   media::name(codec), encoder, media::name(probe.capture), media::name(probe.gpu));
  if (force_software) detail += " cpu=forced";
  if (!adapters.empty()) detail += fmt::format(" gpus=[{}]", adapters);
  return detail;
}

EngineResult Engine::send_signal(core::ClientMsg message) {
  if (!signal_tx) return EngineResult{};
  auto sent = signal_tx->send(std::move(message), executor);
  if (sent) return EngineResult{};
  if (sent.error() == SignalOutbox::Refused::Stuck && signal_rx) {
    base::log::warn(kSignalingTarget, "signaling writer stuck with {} messages waiting; dropping the link",
                    signal_tx->backlog());
    // The link's end then comes through the run loop, as when the server drops it.
    signal_rx.close();
  }
  return std::unexpected(EngineError("signaling closed"));
}

void Engine::peers_snapshot() { viewers.publish(); }

boost::asio::awaitable<void> Engine::hang_up() {
  const bool was_live = signal_state != SignalState::Off && !session_id.empty();
  ++epoch;
  ++video_generation;
  current_generation->store(video_generation);
  joining = false;
  video_starting = false;
  pending_kbps.reset();
  signal_state = SignalState::Off;
  welcomed = false;

  co_await media.stop_video(*this);
  co_await media.stop_audio(*this);

  if (was_live) {
    telemetry("live_end", "live_end", "hangup");
    flush_telemetry(true);
  }
  core::ClientMsg bye = core::ClientMsg::Bye{};
  if (auto sent = send_signal(std::move(bye)); !sent && signal_tx) {
    base::log::warn(kSignalingTarget, "goodbye not sent: {}", sent.error().message());
  }

  for (const auto& id : viewers.ids()) co_await viewers.remove(id);
  peers_snapshot();

  // The writer goes on with what is queued, the goodbye last, then closes.
  if (signal_tx) {
    if (auto done = signal_tx->take_writer_done()) goodbye_ = std::move(done);
  }
  signal_tx.reset();
  signal_rx.reset();
  self_id.reset();

  if (nat) {
    NatState state = std::move(*nat);
    nat.reset();
    if (state.mapping) {
      if (state.udp_port != 0) kept_udp_port = state.udp_port;
      co_await rtc::net::remove_port_mapping(*state.mapping);
    } else {
      kept_udp_port = 0;
    }
    state.udp_mux->close();
    boost::system::error_code ignored;
    state.socket->close(ignored);
    const std::uint16_t port = state.udp_port;
    state.udp_mux.reset();
    state.mux_socket.reset();
    state.socket.reset();
    co_await wait_for_port(port);
  }

  room_active = false;
  resume_token.reset();
  abr = Abr(abr.max_kbps);
  target_kbps = abr.current_kbps;
  reconnect_backoff = kInitialBackoff;
  viewers.clear_ice_restarts();

  // The share's viewers, sound and pictures are freed by now, tens of
  // megabytes over the arenas of the threads that used them: the allocator
  // would keep them for a share that may never come, and the next one
  // would take fresh memory beside them.
  boost::asio::post(blocking, [] { platform::release_free_heap(); });
}

boost::asio::awaitable<void> Engine::wait_for_goodbye() {
  if (!goodbye_) co_return;
  auto done = std::move(*goodbye_);
  goodbye_.reset();
  // The network's time, not the engine's clock.
  boost::asio::steady_timer limit(executor, kGoodbyeWait);
  auto ended = co_await (done.async_recv() || limit.async_wait(boost::asio::use_awaitable));
  if (ended.index() == 1) {
    base::log::warn(kSignalingTarget, "signaling goodbye still not out after {} ms; leaving without it",
                    kGoodbyeWait.count());
  }
}

boost::asio::awaitable<void> Engine::wait_for_port(std::uint16_t port) {
  // The operating system frees the port on its own time, so this waits on
  // the real clock, not on the engine's.
  const auto give_up = std::chrono::steady_clock::now() + kPortFreeWait;
  boost::asio::steady_timer pause(executor);
  for (;;) {
    if (udp_port_free(executor, port)) co_return;
    if (std::chrono::steady_clock::now() >= give_up) {
      base::log::warn(kTransportTarget, "udp port {} still busy after hangup", port);
      co_return;
    }
    pause.expires_after(kPortFreePoll);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace velto::rtc::engine
