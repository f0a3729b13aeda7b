#pragma once
// The engine on a thread of its own, as the program runs it, with the
// viewers and the media replaced by recording stand-ins and time on a
// manual clock. Tests send commands, read events, run code on the engine
// thread and move the clock; they wait for what the engine does through
// its events and through the timers it arms, never by sleeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "rtc/engine/engine.hpp"
#include "rtc/engine/handle.hpp"
#include "tests/support/coturn.hpp"

namespace velto::rtc::engine {

// Readable failures: the kind number and the event's texts.
inline void PrintTo(const EngineEvent& event, std::ostream* os) {
  *os << "EngineEvent#" << event.kind();
  std::visit(
      [os](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (requires { e.text; }) *os << " \"" << e.text << "\"";
        if constexpr (requires { e.peer_id; }) *os << " peer=" << e.peer_id;
        if constexpr (requires { e.count; }) *os << " count=" << e.count;
        if constexpr (requires { e.epoch; }) *os << " epoch=" << e.epoch;
        if constexpr (std::is_same_v<T, EngineEvent::Nat>) *os << " reachable=" << e.reachable;
      },
      event.value);
}

}  // namespace velto::rtc::engine

namespace velto::rtc::engine::test {

using namespace std::chrono_literals;

// A clock that moves only in advance(), callable from any thread; timers
// fire on the thread that advances, in deadline order. Tests advance it on
// the engine thread (EngineHarness::advance) and can wait until the engine
// has armed a timer for a given instant.
class TestScheduler final : public webrtc::net::Scheduler {
 public:
  webrtc::net::TimePoint now() const override {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }

  std::unique_ptr<webrtc::net::Timer> make_timer(std::function<void()> on_expiry) override {
    auto timer = std::make_shared<TimerState>();
    timer->fn = std::move(on_expiry);
    std::lock_guard lock(state_->mutex);
    state_->timers.push_back(timer);
    return std::make_unique<Handle>(state_, timer);
  }

  void advance(std::chrono::nanoseconds by) {
    std::unique_lock lock(state_->mutex);
    const auto target = state_->now + by;
    for (;;) {
      std::erase_if(state_->timers, [](const auto& w) { return w.expired(); });
      std::shared_ptr<TimerState> next;
      for (const auto& weak : state_->timers) {
        auto t = weak.lock();
        if (t && t->deadline && *t->deadline <= target && (!next || *t->deadline < *next->deadline)) next = t;
      }
      if (!next) break;
      state_->now = std::max(state_->now, *next->deadline);
      next->deadline.reset();
      auto fn = next->fn;
      lock.unlock();
      fn();
      lock.lock();
    }
    state_->now = target;
  }

  // Waits until some armed timer's deadline is `when`.
  bool wait_armed(webrtc::net::TimePoint when, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(state_->mutex);
    return state_->armed.wait_for(lock, limit, [&] {
      return std::ranges::any_of(state_->timers, [&](const auto& w) {
        auto t = w.lock();
        return t && t->deadline == when;
      });
    });
  }

 private:
  struct TimerState {
    std::optional<webrtc::net::TimePoint> deadline;
    std::function<void()> fn;
  };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable armed;
    webrtc::net::TimePoint now{std::chrono::hours(1)};
    std::vector<std::weak_ptr<TimerState>> timers;
  };
  class Handle final : public webrtc::net::Timer {
   public:
    Handle(std::shared_ptr<State> state, std::shared_ptr<TimerState> timer)
        : state_(std::move(state)), timer_(std::move(timer)) {}
    ~Handle() override { cancel(); }
    void arm(webrtc::net::TimePoint when) override {
      std::lock_guard lock(state_->mutex);
      timer_->deadline = when;
      state_->armed.notify_all();
    }
    void cancel() override {
      std::lock_guard lock(state_->mutex);
      timer_->deadline.reset();
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<TimerState> timer_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct FakeViewer {
  bool connected = false;
  bool key_only = false;
  std::optional<std::string> client;
};

// Viewers without peer connections: entries the test sets up, and a record
// of what the engine asked of them.
class FakeViewers final : public ViewerSet {
 public:
  std::vector<core::PeerId> ids() const override {
    std::vector<core::PeerId> out;
    for (const auto& [id, v] : entries) out.push_back(id);
    return out;
  }
  bool is_connected(std::string_view id) const override {
    auto it = entries.find(std::string(id));
    return it != entries.end() && it->second.connected;
  }
  bool any_connected_key_only() const override {
    return std::ranges::any_of(entries, [](const auto& e) { return e.second.connected && e.second.key_only; });
  }
  std::optional<std::string> client_label(std::string_view id) const override {
    auto it = entries.find(std::string(id));
    return it == entries.end() ? std::nullopt : it->second.client;
  }
  void set_client_label(std::string_view id, std::optional<std::string> label) override {
    entries[std::string(id)].client = std::move(label);
  }
  boost::asio::awaitable<bool> remove(core::PeerId id) override {
    removed.push_back(id);
    co_return entries.erase(id) > 0;
  }
  void publish() override { ++publishes; }
  void forget_ice_restart(std::string_view id) override { forgotten_restarts.emplace_back(id); }
  void clear_ice_restarts() override { ++restart_clears; }

  boost::asio::awaitable<EngineResult> on_peer_joined(Engine& engine, core::PeerInfo peer) override {
    joined.push_back(peer.id);
    engine.emit(EngineEvent::PeerJoined{peer});
    entries[peer.id] = FakeViewer{.client = peer.client};
    engine.emit(EngineEvent::Viewers{engine.connected_viewers()});
    co_return EngineResult{};
  }
  boost::asio::awaitable<EngineResult> open_peer(Engine&, core::PeerId id) override {
    opened.push_back(id);
    if (fail_open.contains(id)) co_return std::unexpected(EngineError(fmt::format("open {} failed", id)));
    entries[id] = FakeViewer{};
    co_return EngineResult{};
  }
  boost::asio::awaitable<void> on_server_msg(Engine&, core::ServerMsg message) override {
    server_msgs.push_back(std::move(message));
    (void)handed_tx_.try_send(std::monostate{});
    co_return;
  }
  boost::asio::awaitable<void> on_local_candidate(Engine&, LocalCandidate) override { co_return; }
  boost::asio::awaitable<void> on_peer_state(Engine&, PeerStateHint) override { co_return; }

  // Waits until the engine hands over one more server message.
  bool wait_server_msg(std::chrono::seconds limit = 30s) { return handed_rx_.recv_for(limit).has_value(); }

  std::map<core::PeerId, FakeViewer> entries;
  std::set<core::PeerId> fail_open;
  std::vector<core::PeerId> removed, opened, joined, forgotten_restarts;
  std::vector<core::ServerMsg> server_msgs;
  int publishes = 0;
  int restart_clears = 0;

 private:
  std::pair<base::Sender<std::monostate>, base::Receiver<std::monostate>> handed_ =
      base::make_unbounded_channel<std::monostate>();
  base::Sender<std::monostate>& handed_tx_ = handed_.first;
  base::Receiver<std::monostate>& handed_rx_ = handed_.second;
};

// The media stand-in: it starts nothing and records every call.
class StandInMedia final : public MediaControl {
 public:
  struct AbrCall {
    std::uint32_t kbps;
    bool restart_allowed;
    std::uint32_t target_before;  // the engine's target_kbps when called
    friend bool operator==(const AbrCall&, const AbrCall&) = default;
  };

  boost::asio::awaitable<void> start_video(Engine& engine) override {
    ++video_starts;
    called("start_video");
    started_kbps.push_back(engine.target_kbps);
    co_return;
  }
  boost::asio::awaitable<void> stop_video(Engine&) override {
    ++video_stops;
    called("stop_video");
    co_return;
  }
  boost::asio::awaitable<void> switch_capture(Engine&, media::CaptureTarget target) override {
    switches.push_back(target);
    co_return;
  }
  void apply_abr(Engine& engine, std::uint32_t kbps, bool restart_allowed) override {
    abr_calls.push_back({kbps, restart_allowed, engine.target_kbps});
    engine.target_kbps = kbps;
  }
  void force_idr(Engine&, std::string_view peer) override { forced_idr.emplace_back(peer); }
  boost::asio::awaitable<void> start_audio(Engine&) override {
    ++audio_starts;
    called("start_audio");
    co_return;
  }
  boost::asio::awaitable<void> stop_audio(Engine&) override {
    ++audio_stops;
    called("stop_audio");
    co_return;
  }
  boost::asio::awaitable<void> on_capture_result(Engine&, CaptureResult) override { co_return; }
  boost::asio::awaitable<void> on_pipeline_report(Engine&, PipelineReport) override { co_return; }
  boost::asio::awaitable<void> on_peer_feedback(Engine&, PeerHint) override {
    ++feedback;
    called("feedback");
    co_return;
  }
  boost::asio::awaitable<void> rebalance_viewers(Engine&) override {
    ++rebalances;
    called("rebalance");
    co_return;
  }

  // Waits for the next call named `name` ("rebalance", "feedback", "start_video", ...).
  bool wait_call(std::string_view name, std::chrono::seconds limit = 30s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto call = calls_rx_.recv_until(give_up);
      if (!call) return false;
      if (*call == name) return true;
    }
  }

  int video_starts = 0, video_stops = 0, audio_starts = 0, audio_stops = 0, rebalances = 0, feedback = 0;
  std::vector<std::uint32_t> started_kbps;
  std::vector<media::CaptureTarget> switches;
  std::vector<AbrCall> abr_calls;
  std::vector<std::string> forced_idr;

 private:
  void called(std::string name) { (void)calls_tx_.try_send(std::move(name)); }
  std::pair<base::Sender<std::string>, base::Receiver<std::string>> calls_ =
      base::make_unbounded_channel<std::string>();
  base::Sender<std::string>& calls_tx_ = calls_.first;
  base::Receiver<std::string>& calls_rx_ = calls_.second;
};

// Two STUN servers on loopback for every session start of the test program.
inline const velto::test::Coturn& loopback_stun() {
  static velto::test::Coturn coturn({"127.0.0.2", "127.0.0.3"});
  return coturn;
}

inline boost::asio::awaitable<rtc::net::PortMapResult> no_router(std::uint32_t, std::uint16_t) {
  co_return std::unexpected(rtc::net::MapMiss::Off);
}

class EngineHarness {
 public:
  static constexpr std::chrono::seconds kThreadWait{120};

  // `configure` may change the services before the engine is built.
  explicit EngineHarness(const std::function<void(EngineServices&)>& configure = {}) {
    EngineServices services;
    services.viewers = viewers;
    services.media = media;
    services.make_scheduler = [s = scheduler](boost::asio::any_io_executor) { return s; };
    // No router in the machine's own namespace is ever asked; a test in a
    // namespace of its own may clear this for the real mapping.
    services.map_port = no_router;
    services.probe.notes = {"test probe"};
    if (configure) configure(services);
    if (services.stun_urls.empty()) {
      services.stun_urls = {loopback_stun().url("127.0.0.2"), loopback_stun().url("127.0.0.3")};
    }

    std::promise<void> ready;
    auto ready_future = ready.get_future();
    spawned_.emplace(spawn_engine_thread(
        [this, services = std::move(services), ready = std::move(ready)](CommandReceiver commands,
                                                                         EventSender events) mutable {
          boost::asio::io_context io(1);
          boost::asio::thread_pool pool(2);
          {
            Engine engine(std::move(services), io.get_executor(), pool.get_executor(), std::move(events));
            engine_ = &engine;
            executor_ = io.get_executor();
            boost::asio::co_spawn(io, engine.run(std::move(commands)), [&](std::exception_ptr e) {
              if (e) failure_ = e;
              ended_ = true;
              io.stop();
            });
            ready.set_value();
            io.run();
            engine_ = nullptr;
          }
          pool.join();
        },
        kThreadWait));
    ready_future.wait();
  }

  ~EngineHarness() {
    // The handle's drop sends Shutdown and waits for the thread, which uses
    // this harness to its end (a slow machine may need more than the
    // program's 2 s).
    spawned_.reset();
  }

  void send(EngineCommand command) { ASSERT_TRUE(spawned_->commands.send(std::move(command))); }

  // The next event, within `limit`.
  EngineEvent next(std::chrono::seconds limit = 30s) { return next_until(std::chrono::steady_clock::now() + limit); }
  // Skips events until one of kind T, within `limit` in all (the skipped
  // ones stay in `seen`): a stream of other events must not wait forever.
  template <typename T>
  T next_of(std::chrono::seconds limit = 30s) {
    return next_of_until<T>(std::chrono::steady_clock::now() + limit);
  }
  // The next Log event whose text contains `needle`, within `limit` in all.
  std::string next_log(std::string_view needle, std::chrono::seconds limit = 30s) {
    return next_log_where([&](std::string_view text) { return text.find(needle) != std::string_view::npos; }, limit);
  }
  // The first Log event, already seen or still to come within `limit`, whose text starts with `prefix`.
  std::string seen_or_next_log(std::string_view prefix, std::chrono::seconds limit = 30s) {
    for (const auto& event : seen) {
      if (const auto* log = event.get_if<EngineEvent::Log>(); log && log->text.starts_with(prefix)) return log->text;
    }
    return next_log_where([&](std::string_view text) { return text.starts_with(prefix); }, limit);
  }
  template <typename Match>
  std::string next_log_where(Match match, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto log = next_of_until<EngineEvent::Log>(deadline);
      if (match(log.text)) return log.text;
    }
  }
  EngineEvent next_until(std::chrono::steady_clock::time_point deadline) {
    auto event = spawned_->events.recv_until(deadline);
    if (!event) throw std::runtime_error("no engine event in time");
    seen.push_back(*event);
    return std::move(*event);
  }
  template <typename T>
  T next_of_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto event = next_until(deadline);
      if (auto* wanted = event.get_if<T>()) return *wanted;
    }
  }
  // Events already queued, without waiting.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto event = spawned_->events.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // Runs `fn(engine)` on the engine thread between two of its steps and returns its result.
  template <typename F>
  auto on_engine(F fn) -> std::invoke_result_t<F&, Engine&> {
    using R = std::invoke_result_t<F&, Engine&>;
    std::packaged_task<R()> task([&] { return fn(*engine_); });
    auto result = task.get_future();
    boost::asio::post(executor_, [&] { task(); });
    return result.get();
  }
  // Runs the coroutine `fn(engine)` on the engine thread to its end and returns its result.
  template <typename F>
  auto co_on_engine(F fn) -> typename std::invoke_result_t<F&, Engine&>::value_type {
    return boost::asio::co_spawn(executor_, fn(*engine_), boost::asio::use_future).get();
  }
  // Moves the engine's clock on its own thread, firing its timers.
  void advance(std::chrono::nanoseconds by) {
    on_engine([&](Engine&) { scheduler->advance(by); });
  }
  webrtc::net::TimePoint now() const { return scheduler->now(); }
  // Waits until the engine has armed a timer for now() + `in`.
  bool wait_armed_in(std::chrono::nanoseconds in) {
    return scheduler->wait_armed(scheduler->now() + std::chrono::duration_cast<webrtc::net::TimePoint::duration>(in));
  }

  // Drops the window's command sender and the handle's: the loop ends without hang-up.
  CommandSender take_commands() { return std::move(spawned_->commands); }

  std::shared_ptr<TestScheduler> scheduler = std::make_shared<TestScheduler>();
  std::shared_ptr<FakeViewers> viewers = std::make_shared<FakeViewers>();
  std::shared_ptr<StandInMedia> media = std::make_shared<StandInMedia>();
  std::vector<EngineEvent> seen;

 private:
  Engine* engine_ = nullptr;
  boost::asio::any_io_executor executor_;
  std::exception_ptr failure_;
  std::atomic<bool> ended_{false};
  std::optional<SpawnedEngine> spawned_;
};

// A start with every field filled as the window would.
inline StartParams start_params(std::string signal_url, core::RoomCode room = *core::RoomCode::parse("ABC123")) {
  return StartParams{.display_name = "Ana",
                     .signal_url = std::move(signal_url),
                     .width = 1280,
                     .height = 720,
                     .fps = 30,
                     .kbps = 8000,
                     .room = room};
}

}  // namespace velto::rtc::engine::test
