#include "platform/linux/pulse_process_loopback.hpp"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/stream_mix.hpp"

namespace velto::platform::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

// pa_stream_set_monitor_stream needs a server of this protocol or later,
// PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND the second.
constexpr std::uint32_t monitor_stream_protocol = 13;
constexpr std::uint32_t dont_inhibit_protocol = 15;
// How often the client looks at the mix when no stream wakes it: the
// clock's silence and a stream that fell behind leave at this pace.
constexpr pa_usec_t tick_usec = 10'000;
// Ancestor walks give up after this many steps (a loop of parent ids).
constexpr int ancestor_limit = 64;

constexpr HResult already_initialized = static_cast<HResult>(0x88890002u);  // AUDCLNT_E_ALREADY_INITIALIZED

WinError plain(HResult code) { return WinError::from_hresult(code, {}); }

// Nothing unwinds through libpulse: a callback that fails (out of memory)
// leaves that piece of sound out and the capture goes on.
template <typename F>
void shielded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

std::optional<std::uint32_t> process_of(const pa_proplist* properties) {
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || at != end || at == text || pid == 0) return std::nullopt;
  return pid;
}

// Whether `pid` is `root` or runs under it. A process that cannot be read
// (gone, or another namespace's) is taken as outside, and so is every
// process when no snapshot can be had.
bool in_tree(ProcessSnapshots& processes, std::uint32_t pid, std::uint32_t root) try {
  if (pid == root) return true;
  // The chain read process by process where the system can, else from one
  // snapshot of them all.
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  if (!processes.reads_one_process()) {
    auto snapshot = processes.create_toolhelp32_snapshot(th32cs_snapprocess);
    if (!snapshot) return false;
    ProcessEntry32W entry;
    for (auto got = (*snapshot)->first(entry); got; got = (*snapshot)->next(entry)) {
      parents.emplace(entry.process_id, entry.parent_process_id);
    }
  }
  const auto parent_of = [&](std::uint32_t of) -> std::optional<std::uint32_t> {
    if (processes.reads_one_process()) return processes.parent_process_id(of);
    const auto it = parents.find(of);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  std::uint32_t current = pid;
  for (int step = 0; step < ancestor_limit; ++step) {
    const auto found = parent_of(current);
    if (!found) return false;
    const std::uint32_t parent = *found;
    if (parent == root) return true;
    if (parent == 0 || parent == current) return false;
    current = parent;
  }
  return false;
} catch (...) {
  return false;
}

// Tells, on a thread of its own, which processes run under the excluded
// one: a snapshot of the processes takes tens of milliseconds on a busy
// machine, and the capture of what already plays must not wait for it.
// Without its thread it answers at once, on the caller's.
class TreeJudge {
 public:
  TreeJudge(std::shared_ptr<ProcessSnapshots> processes, std::uint32_t root)
      : processes_(std::move(processes)), root_(root) {
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~TreeJudge() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    asked_cv_.notify_one();
    if (worker_.joinable()) worker_.join();
  }
  TreeJudge(const TreeJudge&) = delete;
  TreeJudge& operator=(const TreeJudge&) = delete;

  // Whether the stream `index` of process `pid` is the tree's; the answer
  // comes from `answers` later.
  void ask(std::uint32_t index, std::uint32_t pid) {
    if (!worker_.joinable()) {
      const bool left_out = in_tree(*processes_, pid, root_);
      std::lock_guard lock(mutex_);
      answered_.emplace_back(index, left_out);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(index, pid);
    }
    asked_cv_.notify_one();
  }

  // The answers so far: stream index, and whether it is the tree's.
  std::vector<std::pair<std::uint32_t, bool>> answers() {
    std::lock_guard lock(mutex_);
    return std::exchange(answered_, {});
  }

 private:
  void work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      asked_cv_.wait(lock, [&] { return stop_ || !asked_.empty(); });
      if (stop_) return;
      const auto [index, pid] = asked_.front();
      asked_.pop_front();
      lock.unlock();
      const bool left_out = in_tree(*processes_, pid, root_);
      lock.lock();
      try {
        answered_.emplace_back(index, left_out);
      } catch (...) {
        // Out of memory: the stream stays undecided, and unheard.
      }
    }
  }

  std::shared_ptr<ProcessSnapshots> processes_;
  std::uint32_t root_;
  std::mutex mutex_;
  std::condition_variable asked_cv_;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> asked_;
  std::vector<std::pair<std::uint32_t, bool>> answered_;
  bool stop_ = false;
  std::thread worker_;
};

struct Follower;

// One playback stream of the sink, and the record stream that hears it.
struct Input {
  Follower* owner = nullptr;
  std::uint32_t index = 0;
  // Until its process is told, a stream is recorded but kept out of the
  // mix; what it delivered meanwhile joins the mix if it is heard.
  bool decided = false;
  bool left_out = false;
  std::vector<std::int16_t> undecided;
  bool gone = false;  // from the server, while undecided
  pa_stream* stream = nullptr;
  bool failed = false;  // the server ended the record stream (its input moved or went)
};

// Everything of one client, shared by the client and its capture client.
// Touched only under the connection's mutex, by libpulse's callbacks too.
struct Follower {
  std::shared_ptr<PulseConnection> connection;
  std::uint32_t excluded = 0;
  std::unique_ptr<TreeJudge> judge;
  SinkInfo sink;
  RecordSpec record{};
  std::size_t frame_bytes = 0;
  std::size_t packet_frames = 0;  // 10 ms
  bool initialized = false;
  bool started = false;
  std::map<std::uint32_t, std::unique_ptr<Input>> inputs;
  std::vector<pa_operation*> requests;  // in flight
  std::optional<StreamMix> mix;
  std::shared_ptr<AudioEvent> event;
  pa_time_event* tick = nullptr;
  // The packet GetBuffer hands out, until it is released.
  std::vector<std::int16_t> packet;
  StreamMix::Taken taken;
  bool held = false;
  std::vector<std::int16_t> scratch;

  ~Follower() {
    std::lock_guard lock(connection->mutex());
    pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
    for (auto& [index, input] : inputs) close_stream(*input);
    stop_tick();
    // Their callbacks refer to this object.
    for (pa_operation* op : requests) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }

  pa_context* context() const { return connection->context(); }

  void track(pa_operation* op) {
    if (op != nullptr) requests.push_back(op);
  }

  void on_event(pa_subscription_event_type_t type, std::uint32_t index) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      drop_input(index);
      return;
    }
    // New, or changed (it may have moved to or from this sink).
    track(pa_context_get_sink_input_info(
        context(), index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) shielded([&] { static_cast<Follower*>(data)->on_input(*info); });
        },
        this));
  }

  void on_input(const pa_sink_input_info& info) {
    if (info.sink != sink.index) {
      drop_input(info.index);
      return;
    }
    auto& input = inputs[info.index];
    if (!input) {
      input = std::make_unique<Input>();
      input->owner = this;
      input->index = info.index;
      // A stream that names no process is heard; the excluded process itself is known at once.
      const auto pid = process_of(info.proplist);
      input->decided = !pid || *pid == excluded;
      input->left_out = pid && *pid == excluded;
      if (!input->decided) judge->ask(info.index, *pid);
    }
    if (started && !input->left_out && input->stream == nullptr) open_stream(*input);
  }

  void drop_input(std::uint32_t index) {
    const auto it = inputs.find(index);
    if (it == inputs.end()) return;
    close_stream(*it->second);
    // A short sound may be over before its process is told: what it played
    // waits for the answer.
    if (!it->second->decided && !it->second->undecided.empty()) {
      it->second->gone = true;
      return;
    }
    inputs.erase(it);
  }

  void open_stream(Input& input) {
    pa_stream* stream = pa_stream_new(context(), "Velto loopback", &record.spec, &record.map);
    // A stream that cannot be recorded is missing from the mix; the rest go on.
    if (stream == nullptr) return;
    if (pa_stream_set_monitor_stream(stream, input.index) < 0) {
      pa_stream_unref(stream);
      return;
    }
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* data) {
          if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) static_cast<Input*>(data)->failed = true;
        },
        &input);
    pa_stream_set_read_callback(
        stream,
        [](pa_stream*, std::size_t, void* data) {
          shielded([&] { static_cast<Input*>(data)->owner->read(*static_cast<Input*>(data)); });
        },
        &input);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(pulse_fragment_usec, &record.spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The program's own stream keeps the sink awake; this one need not
    // (where the server knows the flag).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_context_get_server_protocol_version(context()) >= dont_inhibit_protocol) {
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    }
    input.failed = false;
    input.stream = stream;
    if (pa_stream_connect_record(stream, sink.monitor.c_str(), &attr, flags) < 0) close_stream(input);
  }

  void close_stream(Input& input) {
    if (input.stream == nullptr) return;
    pa_stream_set_read_callback(input.stream, nullptr, nullptr);
    pa_stream_set_state_callback(input.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(input.stream))) pa_stream_disconnect(input.stream);
    pa_stream_unref(input.stream);
    input.stream = nullptr;
    if (mix) mix->remove(input.index);
  }

  void read(Input& input) {
    if (!started || input.stream == nullptr) return;
    const auto now = Clock::now();
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(input.stream, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t frames = bytes / frame_bytes;
      if (!input.decided) {
        // At most a second of it: a process that takes longer to tell loses its start.
        const std::size_t samples = frames * record.spec.channels;
        if (input.undecided.size() + samples <= std::size_t{record.spec.rate} * record.spec.channels) {
          const std::size_t at = input.undecided.size();
          input.undecided.resize(at + samples, 0);
          if (data != nullptr) std::memcpy(input.undecided.data() + at, data, frames * frame_bytes);
        }
      } else if (data == nullptr) {
        mix->push_hole(input.index, frames, now);
      } else {
        scratch.resize(frames * record.spec.channels);
        std::memcpy(scratch.data(), data, frames * frame_bytes);
        mix->push(input.index, scratch, now);
      }
      if (pa_stream_drop(input.stream) < 0) break;
    }
    if (event) event->set();
  }

  // The judge's answers: a stream of the tree goes, unheard; another's
  // joins the mix with what it delivered meanwhile.
  void apply_answers() {
    for (const auto& [index, left_out] : judge->answers()) {
      const auto it = inputs.find(index);
      if (it == inputs.end()) continue;
      Input& input = *it->second;
      input.decided = true;
      input.left_out = left_out;
      if (left_out) close_stream(input);
      if (!left_out && started && !input.undecided.empty()) {
        mix->push(input.index, input.undecided, Clock::now());
        if (event) event->set();
      }
      input.undecided.clear();
      input.undecided.shrink_to_fit();
      if (input.gone) {
        if (mix) mix->remove(input.index);
        inputs.erase(it);
      } else if (!left_out && started && input.stream == nullptr) {
        open_stream(input);
      }
    }
  }

  // Requests that ended, and record streams the server ended.
  void sweep() {
    std::erase_if(requests, [](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(op);
      return true;
    });
    for (auto& [index, input] : inputs) {
      if (input->failed) close_stream(*input);
    }
  }

  void on_tick() {
    // A server that went away has nothing more to give: the waits time out as they would.
    if (!started || !connection->usable()) return;
    apply_answers();
    if (event && mix->ready(Clock::now())) event->set();
    pa_context_rttime_restart(context(), tick, pa_rtclock_now() + tick_usec);
  }

  void start_tick() {
    tick = pa_context_rttime_new(
        context(), pa_rtclock_now() + tick_usec,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          shielded([&] { static_cast<Follower*>(data)->on_tick(); });
        },
        this);
  }

  void stop_tick() {
    if (tick == nullptr) return;
    connection->api()->time_free(tick);
    tick = nullptr;
  }

  // The next packet, once nothing is held; the connection's failure once it is gone.
  std::expected<void, WinError> fill() {
    if (held) return {};
    // Read even when the clock's silence is ready: a server that went away shows here.
    connection->pump();
    if (!connection->usable()) return std::unexpected(pulse_invalidated(connection->last_error()));
    if (!started) return {};
    sweep();
    apply_answers();
    taken = mix->take(packet, packet_frames, Clock::now());
    held = taken.frames > 0;
    return {};
  }
};

class ProcessLoopbackCapture final : public AudioCaptureClient {
 public:
  explicit ProcessLoopbackCapture(std::shared_ptr<Follower> follower) : follower_(std::move(follower)) {}

  std::expected<std::uint32_t, WinError> get_next_packet_size() override {
    std::lock_guard lock(follower_->connection->mutex());
    if (auto filled = follower_->fill(); !filled) return std::unexpected(filled.error());
    return static_cast<std::uint32_t>(follower_->held ? follower_->taken.frames : 0);
  }

  std::expected<CaptureBuffer, WinError> get_buffer() override {
    std::lock_guard lock(follower_->connection->mutex());
    auto& f = *follower_;
    if (auto filled = f.fill(); !filled) return std::unexpected(filled.error());
    if (!f.held) return CaptureBuffer{};
    std::uint32_t flags = 0;
    if (f.taken.silent) flags |= audclnt_bufferflags_silent;
    if (f.taken.discontinuity) flags |= audclnt_bufferflags_data_discontinuity;
    return CaptureBuffer{reinterpret_cast<const std::uint8_t*>(f.packet.data()),
                         static_cast<std::uint32_t>(f.taken.frames), flags};
  }

  HResult release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(follower_->connection->mutex());
    // Releasing 0 frames keeps the packet for the next GetBuffer.
    if (frames > 0) follower_->held = false;
    return hresult::ok;
  }

 private:
  std::shared_ptr<Follower> follower_;
};

class ProcessLoopbackClient final : public AudioClient {
 public:
  explicit ProcessLoopbackClient(std::shared_ptr<Follower> follower) : follower_(std::move(follower)) {}

  // The system's process-loopback client has no mix format of its own.
  std::expected<std::optional<WaveFormat>, WinError> get_mix_format() override {
    return std::unexpected(plain(hresult::not_implemented));
  }

  HResult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t /*buffer_duration*/,
                     std::int64_t /*periodicity*/, const WaveFormat& format) override {
    auto& f = *follower_;
    if (f.initialized) return already_initialized;
    if (mode != ShareMode::Shared || (stream_flags & audclnt_streamflags_loopback) == 0) return hresult::invalid_arg;
    // The mix adds 16-bit samples; the server converts each stream to them.
    const auto record = record_spec_of(format);
    if (!record || record->spec.format != PA_SAMPLE_S16LE) return hresult::unsupported_format;
    std::lock_guard lock(f.connection->mutex());
    if (!f.connection->usable()) return hresult::device_invalidated;
    f.record = *record;
    f.frame_bytes = pa_frame_size(&f.record.spec);
    f.packet_frames = std::max<std::size_t>(f.record.spec.rate / 100, 1);
    f.mix.emplace(f.record.spec.channels, f.record.spec.rate);
    pa_context_set_subscribe_callback(
        f.context(),
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
          shielded([&] { static_cast<Follower*>(data)->on_event(type, index); });
        },
        &f);
    // Subscribed before the list is asked for: a stream that comes meanwhile is in one or the other.
    if (!f.connection->complete(pa_context_subscribe(f.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))) {
      return hresult::device_invalidated;
    }
    pa_operation* list = pa_context_get_sink_input_info_list(
        f.context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) shielded([&] { static_cast<Follower*>(data)->on_input(*info); });
        },
        &f);
    if (!f.connection->complete(list)) return hresult::device_invalidated;
    f.initialized = true;
    return hresult::ok;
  }

  HResult set_event_handle(std::shared_ptr<AudioEvent> event) override {
    if (!follower_->initialized) return hresult::not_initialized;
    bind_event(event.get(), follower_->connection);
    std::lock_guard lock(follower_->connection->mutex());
    follower_->event = std::move(event);
    return hresult::ok;
  }

  std::expected<std::unique_ptr<AudioCaptureClient>, WinError> get_capture_client() override {
    if (!follower_->initialized) return std::unexpected(plain(hresult::not_initialized));
    return std::make_unique<ProcessLoopbackCapture>(follower_);
  }

  HResult start() override {
    auto& f = *follower_;
    if (!f.initialized) return hresult::not_initialized;
    std::lock_guard lock(f.connection->mutex());
    if (!f.connection->usable()) return hresult::device_invalidated;
    if (f.started) return hresult::ok;
    f.started = true;
    f.held = false;
    f.mix->reset(Clock::now());
    for (auto& [index, input] : f.inputs) {
      if (!input->left_out && !input->gone && input->stream == nullptr) f.open_stream(*input);
    }
    f.start_tick();
    return hresult::ok;
  }

  HResult stop() override {
    auto& f = *follower_;
    if (!f.initialized) return hresult::not_initialized;
    std::lock_guard lock(f.connection->mutex());
    if (!f.connection->usable()) return hresult::device_invalidated;
    f.started = false;
    f.held = false;
    for (auto& [index, input] : f.inputs) {
      f.close_stream(*input);
      input->undecided.clear();
    }
    std::erase_if(f.inputs, [](const auto& entry) { return entry.second->gone; });
    f.stop_tick();
    return hresult::ok;
  }

 private:
  std::shared_ptr<Follower> follower_;
};

}  // namespace

std::expected<std::unique_ptr<AudioClient>, WinError> open_process_loopback(
    std::uint32_t excluded, std::shared_ptr<ProcessSnapshots> processes) {
  auto connection = PulseConnection::open();
  if (!connection) return std::unexpected(connection.error());
  auto follower = std::make_shared<Follower>();
  follower->connection = *connection;
  follower->excluded = excluded;
  follower->judge = std::make_unique<TreeJudge>(std::move(processes), excluded);
  std::lock_guard lock((*connection)->mutex());
  const std::uint32_t protocol = pa_context_get_server_protocol_version((*connection)->context());
  if (protocol < monitor_stream_protocol) {
    return std::unexpected(
        pulse_error(hresult::not_implemented, "Not implemented",
                    fmt::format("the server (protocol {}) cannot record one playback stream (protocol {} can)",
                                protocol, monitor_stream_protocol)));
  }
  auto sink = query_default_sink(**connection);
  if (!sink) return std::unexpected(sink.error());
  if (sink->monitor.empty()) return std::unexpected(pulse_not_found("the default sink has no monitor"));
  follower->sink = std::move(*sink);
  return std::make_unique<ProcessLoopbackClient>(std::move(follower));
}

}  // namespace velto::platform::linux_backend
