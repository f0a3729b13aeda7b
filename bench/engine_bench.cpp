// The streaming engine's own cost.
//
// EngineIdleJoined: CPU time of the whole process per second of wall time
// while the engine holds a joined session without viewers (the development
// signaling server on loopback, its keep-alives, the shared socket's mux
// reading nothing). Goal: below 0.1 % of one core.
//
// EngineHintStormPass: the time of one pass of the run loop (the fair select
// over its ten sources plus the handling of one peer hint) while the peer
// hint channel is kept full and every other source is idle.
//
// Run from the build folder: bench/engine_bench (VELTO_SOURCE_DIR points at
// the checkout when the build folder is not inside it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench/stats.hpp"
#include "platform/child_process.hpp"
#include "rtc/engine/engine.hpp"
#include "rtc/engine/handle.hpp"

namespace {

using velto::bench::process_cpu_seconds;

using namespace std::chrono_literals;
using namespace velto::rtc::engine;
namespace asio = boost::asio;

// Viewers and media that are not there: the engine's idle session has none.
class NoViewers final : public ViewerSet {
 public:
  std::vector<velto::core::PeerId> ids() const override { return {}; }
  bool is_connected(std::string_view) const override { return false; }
  bool any_connected_key_only() const override { return false; }
  std::optional<std::string> client_label(std::string_view) const override { return std::nullopt; }
  void set_client_label(std::string_view, std::optional<std::string>) override {}
  asio::awaitable<bool> remove(velto::core::PeerId) override { co_return false; }
  void publish() override {}
  void forget_ice_restart(std::string_view) override {}
  void clear_ice_restarts() override {}
  asio::awaitable<EngineResult> on_peer_joined(Engine&, velto::core::PeerInfo) override { co_return EngineResult{}; }
  asio::awaitable<EngineResult> open_peer(Engine&, velto::core::PeerId) override { co_return EngineResult{}; }
  asio::awaitable<void> on_server_msg(Engine&, velto::core::ServerMsg) override { co_return; }
  asio::awaitable<void> on_local_candidate(Engine&, velto::rtc::LocalCandidate) override { co_return; }
  asio::awaitable<void> on_peer_state(Engine&, velto::rtc::PeerStateHint) override { co_return; }
};

class NoMedia final : public MediaControl {
 public:
  asio::awaitable<void> start_video(Engine&) override { co_return; }
  asio::awaitable<void> stop_video(Engine&) override { co_return; }
  asio::awaitable<void> switch_capture(Engine&, velto::media::CaptureTarget) override { co_return; }
  void apply_abr(Engine&, std::uint32_t, bool) override {}
  void force_idr(Engine&, std::string_view) override {}
  asio::awaitable<void> start_audio(Engine&) override { co_return; }
  asio::awaitable<void> stop_audio(Engine&) override { co_return; }
  asio::awaitable<void> on_capture_result(Engine&, CaptureResult) override { co_return; }
  asio::awaitable<void> on_pipeline_report(Engine&, PipelineReport) override { co_return; }
  asio::awaitable<void> on_peer_feedback(Engine&, velto::rtc::PeerHint) override {
    ++hints;
    co_return;
  }
  asio::awaitable<void> rebalance_viewers(Engine&) override { co_return; }
  std::uint64_t hints = 0;
};

asio::awaitable<velto::rtc::net::PortMapResult> no_router(std::uint32_t, std::uint16_t) {
  co_return std::unexpected(velto::rtc::net::MapMiss::Off);
}

EngineServices bench_services() {
  EngineServices services;
  services.viewers = std::make_shared<NoViewers>();
  services.media = std::make_shared<NoMedia>();
  services.map_port = no_router;
  // Nothing answers there: the probe gives up after its rounds, as behind a
  // firewall, and the session is LAN-only.
  services.stun_urls = {"stun:127.0.0.1:9"};
  return services;
}

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("VELTO_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path();
}

// `node devserver/main.js --port 0 --quiet`, and the URL it reports.
struct DevServer {
  DevServer() {
    auto node = velto::platform::find_in_path("node");
    if (!node) throw std::runtime_error("node not found");
    auto started = velto::platform::ChildProcess::spawn(
        *node, {(source_dir() / "devserver" / "main.js").string(), "--port", "0", "--quiet"},
        velto::platform::ChildOptions{.output = velto::platform::Stdio::Pipe});
    if (!started) throw std::runtime_error("devserver: " + started.error().message());
    process.emplace(std::move(*started));
    auto out = process->take_stdout();
    std::string line;
    std::uint8_t byte = 0;
    while (line.find('\n') == std::string::npos) {
      auto n = out.read(std::span(&byte, 1));
      if (!n || *n == 0) throw std::runtime_error("devserver ended before it listened");
      line.push_back(static_cast<char>(byte));
    }
    const auto at = line.find("\"url\":\"");
    url = line.substr(at + 7, line.find('"', at + 7) - at - 7);
  }
  std::optional<velto::platform::ChildProcess> process;
  std::string url;
};

void BM_EngineIdleJoined(benchmark::State& state) {
  DevServer server;
  auto spawned = spawn_engine(bench_services());
  auto room = velto::core::RoomCode::random();
  // Named, not a braced temporary: g++ 12 built the nested temporary at a
  // null address here (the benchmark crashed before its first command).
  StartParams params{.display_name = "bench",
                     .signal_url = server.url,
                     .width = 1280,
                     .height = 720,
                     .fps = 30,
                     .kbps = 8000,
                     .room = room};
  EngineCommand start(EngineCommand::Start{std::move(params)});
  (void)spawned.commands.send(std::move(start));
  for (;;) {
    auto event = spawned.events.recv_for(60s);
    if (!event) {
      state.SkipWithError("the session did not join");
      return;
    }
    if (event->is<EngineEvent::Joined>()) break;
  }
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.SetIterationTime(wall);
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_s"] = 1e6 * cpu / wall;
  }
  while (spawned.events.try_recv()) {
  }
}
BENCHMARK(BM_EngineIdleJoined)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_EngineHintStormPass(benchmark::State& state) {
  asio::io_context io(1);
  asio::thread_pool pool(1);
  auto [command_tx, command_rx] = velto::base::make_channel<EngineCommand>(kCommandCapacity);
  auto [event_tx, event_rx] = velto::base::make_channel<EngineEvent>(kEventCapacity);
  auto services = bench_services();
  auto media = std::make_shared<NoMedia>();
  services.media = media;
  Engine engine(std::move(services), io.get_executor(), pool.get_executor(), std::move(event_tx));
  asio::co_spawn(io, engine.run(std::move(command_rx)), [](std::exception_ptr) {});
  io.poll();
  const velto::rtc::PeerHint hint{.peer_id = "viewer", .hint = velto::rtc::PeerHint::Loss{.fraction = 3}};
  std::uint64_t handled = 0;
  for (auto _ : state) {
    // Keep the channel full: one hint in for every hint handled.
    while (engine.links.hint_tx.try_send(hint)) {
    }
    ++handled;
    while (media->hints < handled) io.run_one();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(handled));
  { auto gone = std::move(command_tx); }
  io.run();
  pool.join();
}
BENCHMARK(BM_EngineHintStormPass);

}  // namespace
