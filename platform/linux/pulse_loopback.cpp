// Loopback capture from PulseAudio's sink monitors, behind the Core Audio
// shapes of platform/loopback_audio.hpp. One threaded main loop per
// connection runs PulseAudio's callbacks; every call into libpulse holds
// that loop's lock.
//
// pa_simple cannot tell how much is waiting without blocking, which the
// capture's drain needs (GetNextPacketSize), so a record stream is read with
// pa_stream_peek / pa_stream_drop: one peeked fragment is one packet.

#include <pulse/pulseaudio.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/audio.hpp"

namespace velto::platform::linux_backend {

namespace {

// How long a request to the server may take before it counts as failed.
constexpr pa_usec_t request_limit_usec = 5'000'000;
// The fragment the monitor stream is asked to deliver: small, so that a
// packet leaves the server soon after the sound was played.
constexpr pa_usec_t fragment_usec = 10'000;

WinError pulse_error(HResult code, std::string_view base, std::string_view cause) {
  if (base.empty()) return WinError::from_hresult(code, fmt::format("PulseAudio: {}", cause));
  return WinError::from_hresult(code, fmt::format("{} PulseAudio: {}", base, cause));
}
WinError not_found(std::string_view cause) { return pulse_error(hresult::not_found, "Element not found.", cause); }
WinError invalidated(std::string_view cause) { return pulse_error(hresult::device_invalidated, "", cause); }
WinError plain(HResult code) { return WinError::from_hresult(code, {}); }

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A connection to the server with its own main loop thread.
class PulseConnection {
 public:
  static std::expected<std::shared_ptr<PulseConnection>, WinError> open() {
    auto self = std::shared_ptr<PulseConnection>(new PulseConnection());
    if (self->loop_ == nullptr || self->context_ == nullptr) return std::unexpected(not_found("out of memory"));
    pa_context_set_state_callback(self->context_, &PulseConnection::on_signal, self->loop_);
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(not_found(pa_strerror(pa_context_errno(self->context_))));
    }
    if (pa_threaded_mainloop_start(self->loop_) < 0) return std::unexpected(not_found("main loop did not start"));
    self->running_ = true;
    Locked lock(self->loop_);
    const bool settled = self->wait_until([&] {
      const auto state = pa_context_get_state(self->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(not_found("no answer from the server"));
    if (pa_context_get_state(self->context_) != PA_CONTEXT_READY) {
      return std::unexpected(not_found(pa_strerror(pa_context_errno(self->context_))));
    }
    return self;
  }

  ~PulseConnection() {
    if (context_ != nullptr) {
      if (running_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (running_) pa_threaded_mainloop_unlock(loop_);
    }
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool usable() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // With the lock held: waits for `done` for at most the request limit.
  bool wait_until(const std::function<bool()>& done) {
    if (done()) return true;
    struct Expiry {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } expiry{loop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + request_limit_usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* e = static_cast<Expiry*>(data);
          e->expired = true;
          pa_threaded_mainloop_signal(e->loop, 0);
        },
        &expiry);
    while (!done() && !expiry.expired) pa_threaded_mainloop_wait(loop_);
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // With the lock held: runs one request to its end; false when it did not
  // complete (the connection failed or the server did not answer).
  bool complete(pa_operation* op) {
    if (op == nullptr) return false;
    const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !usable(); });
    const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  static void on_signal(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  PulseConnection()
      : loop_(pa_threaded_mainloop_new()),
        context_(loop_ != nullptr ? pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velto") : nullptr) {}

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string monitor;
  pa_sample_spec spec{};
};

class LinuxAudioEvent final : public AudioEvent {
 public:
  void set() override {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  bool wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return signalled_; })) return false;
    signalled_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The record stream of one loopback client, shared by the client and its
// capture client. Callbacks refer to it only while the stream exists.
struct MonitorStream {
  std::shared_ptr<PulseConnection> connection;
  SinkInfo sink;
  pa_stream* stream = nullptr;
  std::size_t frame_bytes = 0;
  std::shared_ptr<AudioEvent> event;  // read and written under the loop's lock
  // The fragment handed out by peek and not yet dropped.
  bool peeked = false;
  const void* peek_data = nullptr;
  std::size_t peek_bytes = 0;
  std::vector<std::uint8_t> zeros;

  ~MonitorStream() {
    if (stream == nullptr) return;
    Locked lock(connection->loop());
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  bool failed() const {
    const auto state = pa_stream_get_state(stream);
    return !PA_STREAM_IS_GOOD(state);
  }
  std::string error() const { return connection->last_error(); }

  // With the lock held: makes the next fragment the current one.
  std::expected<void, WinError> peek() {
    if (peeked) return {};
    if (failed()) return std::unexpected(invalidated(error()));
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return std::unexpected(invalidated(error()));
    if (bytes == 0) return {};
    peeked = true;
    peek_data = data;
    peek_bytes = bytes;
    return {};
  }
};

class PulseCaptureClient final : public AudioCaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<MonitorStream> stream) : stream_(std::move(stream)) {}

  std::expected<std::uint32_t, WinError> get_next_packet_size() override {
    Locked lock(stream_->connection->loop());
    if (auto ok = stream_->peek(); !ok) return std::unexpected(ok.error());
    return static_cast<std::uint32_t>(stream_->peeked ? stream_->peek_bytes / stream_->frame_bytes : 0);
  }

  std::expected<CaptureBuffer, WinError> get_buffer() override {
    Locked lock(stream_->connection->loop());
    if (auto ok = stream_->peek(); !ok) return std::unexpected(ok.error());
    if (!stream_->peeked) return CaptureBuffer{};
    const auto frames = static_cast<std::uint32_t>(stream_->peek_bytes / stream_->frame_bytes);
    if (stream_->peek_data == nullptr) {
      // A hole in the stream (nothing was recorded there) reads as silence.
      stream_->zeros.assign(stream_->peek_bytes, 0);
      return CaptureBuffer{stream_->zeros.data(), frames, audclnt_bufferflags_silent};
    }
    return CaptureBuffer{static_cast<const std::uint8_t*>(stream_->peek_data), frames, 0};
  }

  HResult release_buffer(std::uint32_t frames) override {
    Locked lock(stream_->connection->loop());
    // Releasing 0 frames keeps the packet for the next GetBuffer.
    if (!stream_->peeked || frames == 0) return hresult::ok;
    stream_->peeked = false;
    if (pa_stream_drop(stream_->stream) < 0) return hresult::device_invalidated;
    return hresult::ok;
  }

 private:
  std::shared_ptr<MonitorStream> stream_;
};

std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& format) {
  const bool extensible = format.format_tag == wave_format_extensible;
  const bool is_float =
      format.format_tag == wave_format_ieee_float || (extensible && format.sub_format == SubFormat::IeeeFloat);
  const bool is_pcm = format.format_tag == wave_format_pcm || (extensible && format.sub_format == SubFormat::Pcm);
  if (is_float && format.bits_per_sample == 32) return PA_SAMPLE_FLOAT32LE;
  if (is_pcm && format.bits_per_sample == 16) return PA_SAMPLE_S16LE;
  if (is_pcm && format.bits_per_sample == 32) return PA_SAMPLE_S32LE;
  return std::nullopt;
}

class PulseLoopbackClient final : public AudioClient {
 public:
  PulseLoopbackClient(std::shared_ptr<PulseConnection> connection, SinkInfo sink)
      : stream_(std::make_shared<MonitorStream>()) {
    stream_->connection = std::move(connection);
    stream_->sink = std::move(sink);
  }

  // The mix format a shared-mode client of the sink gets: 32-bit float at
  // the sink's rate and channel count, in the extensible form.
  std::expected<std::optional<WaveFormat>, WinError> get_mix_format() override {
    const auto& spec = stream_->sink.spec;
    WaveFormat format;
    format.format_tag = wave_format_extensible;
    format.channels = spec.channels;
    format.samples_per_sec = spec.rate;
    format.bits_per_sample = 32;
    format.block_align = static_cast<std::uint16_t>(spec.channels * 4);
    format.avg_bytes_per_sec = spec.rate * format.block_align;
    format.cb_size = 22;
    format.sub_format = SubFormat::IeeeFloat;
    return format;
  }

  HResult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t /*buffer_duration*/,
                     std::int64_t /*periodicity*/, const WaveFormat& format) override {
    if (stream_->stream != nullptr) return static_cast<HResult>(0x88890002u);  // AUDCLNT_E_ALREADY_INITIALIZED
    // Only loopback capture of a render device is asked of this back end.
    if (mode != ShareMode::Shared || (stream_flags & audclnt_streamflags_loopback) == 0) return hresult::invalid_arg;
    const auto sample_format = sample_format_of(format);
    pa_sample_spec spec{};
    spec.format = sample_format.value_or(PA_SAMPLE_INVALID);
    spec.rate = format.samples_per_sec;
    spec.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(format.channels, 255));
    if (!sample_format || format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return hresult::unsupported_format;
    }
    pa_channel_map map;
    // WAVE_FORMAT_EXTENSIBLE's speaker order, as the mix format implies.
    if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
      return hresult::unsupported_format;
    }
    auto& connection = *stream_->connection;
    Locked lock(connection.loop());
    if (!connection.usable()) return hresult::device_invalidated;
    pa_stream* stream = pa_stream_new(connection.context(), "Velto loopback", &spec, &map);
    if (stream == nullptr) return hresult::device_invalidated;
    stream_->stream = stream;
    stream_->frame_bytes = pa_frame_size(&spec);
    MonitorStream* shared = stream_.get();
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        connection.loop());
    pa_stream_set_read_callback(
        stream,
        [](pa_stream*, std::size_t, void* data) {
          auto* s = static_cast<MonitorStream*>(data);
          if (s->event) s->event->set();
          pa_threaded_mainloop_signal(s->connection->loop(), 0);
        },
        shared);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream, stream_->sink.monitor.c_str(), &attr, flags) < 0) {
      return hresult::device_invalidated;
    }
    const bool settled = connection.wait_until([&] {
      const auto state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) return hresult::device_invalidated;
    return hresult::ok;
  }

  HResult set_event_handle(std::shared_ptr<AudioEvent> event) override {
    if (stream_->stream == nullptr) return hresult::not_initialized;
    Locked lock(stream_->connection->loop());
    stream_->event = std::move(event);
    return hresult::ok;
  }

  std::expected<std::unique_ptr<AudioCaptureClient>, WinError> get_capture_client() override {
    if (stream_->stream == nullptr) return std::unexpected(plain(hresult::not_initialized));
    return std::make_unique<PulseCaptureClient>(stream_);
  }

  HResult start() override { return cork(false); }
  HResult stop() override { return cork(true); }

 private:
  HResult cork(bool corked) {
    if (stream_->stream == nullptr) return hresult::not_initialized;
    auto& connection = *stream_->connection;
    Locked lock(connection.loop());
    if (stream_->failed()) return hresult::device_invalidated;
    pa_operation* op = pa_stream_cork(
        stream_->stream, corked ? 1 : 0,
        [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        connection.loop());
    return connection.complete(op) ? hresult::ok : hresult::device_invalidated;
  }

  std::shared_ptr<MonitorStream> stream_;
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> connection, SinkInfo sink)
      : connection_(std::move(connection)), sink_(std::move(sink)) {}

  std::expected<std::unique_ptr<AudioClient>, WinError> activate_audio_client() override {
    return std::make_unique<PulseLoopbackClient>(connection_, sink_);
  }

  std::expected<std::vector<std::expected<std::uint32_t, WinError>>, WinError> session_process_ids() override {
    struct Query {
      pa_threaded_mainloop* loop;
      std::uint32_t sink;
      std::vector<std::expected<std::uint32_t, WinError>> ids;
    } query{connection_->loop(), sink_.index, {}};
    Locked lock(connection_->loop());
    pa_operation* op = pa_context_get_sink_input_info_list(
        connection_->context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info != nullptr && info->sink == q->sink) {
            // Streams of the server itself carry no process: id 0, as the
            // system's own session has on Windows.
            const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            std::uint32_t value = 0;
            if (pid == nullptr) {
              q->ids.emplace_back(0u);
            } else if (auto [end, ec] = std::from_chars(pid, pid + std::strlen(pid), value);
                       ec == std::errc() && *end == '\0') {
              q->ids.emplace_back(value);
            } else {
              q->ids.emplace_back(std::unexpected(plain(hresult::fail)));
            }
          }
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!connection_->complete(op)) return std::unexpected(invalidated(connection_->last_error()));
    return std::move(query.ids);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  SinkInfo sink_;
};

void copy_sink(const pa_sink_info* info, SinkInfo& out) {
  out.index = info->index;
  out.name = info->name != nullptr ? info->name : "";
  out.monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  out.spec = info->sample_spec;
}

class PulseEnumerator final : public AudioDeviceEnumerator {
 public:
  explicit PulseEnumerator(std::expected<std::shared_ptr<PulseConnection>, WinError> connection)
      : connection_(std::move(connection)) {}

  std::expected<std::unique_ptr<AudioDevice>, WinError> get_default_audio_endpoint(DataFlow flow,
                                                                                   DeviceRole /*role*/) override {
    if (!connection_) return std::unexpected(connection_.error());
    if (flow != DataFlow::Render) return std::unexpected(not_found("only render endpoints are listed"));
    auto& connection = **connection_;
    struct Query {
      pa_threaded_mainloop* loop;
      std::string default_sink;
      std::optional<SinkInfo> sink;
    } query{connection.loop(), {}, std::nullopt};
    Locked lock(connection.loop());
    pa_operation* op = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info != nullptr && info->default_sink_name != nullptr) q->default_sink = info->default_sink_name;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!connection.complete(op)) return std::unexpected(not_found(connection.last_error()));
    if (query.default_sink.empty()) return std::unexpected(not_found("no default sink"));
    op = pa_context_get_sink_info_by_name(
        connection.context(), query.default_sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info != nullptr) copy_sink(info, q->sink.emplace());
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!connection.complete(op) || !query.sink) return std::unexpected(not_found("the default sink is gone"));
    return std::make_unique<PulseDevice>(*connection_, std::move(*query.sink));
  }

  std::expected<std::vector<std::unique_ptr<AudioDevice>>, WinError> enum_audio_endpoints(
      DataFlow flow, std::uint32_t state_mask) override {
    if (!connection_) return std::unexpected(connection_.error());
    std::vector<std::unique_ptr<AudioDevice>> devices;
    // Every sink the server lists is present and enabled: active.
    if (flow != DataFlow::Render || (state_mask & device_state_active) == 0) return devices;
    auto& connection = **connection_;
    struct Query {
      pa_threaded_mainloop* loop;
      std::vector<SinkInfo> sinks;
    } query{connection.loop(), {}};
    Locked lock(connection.loop());
    pa_operation* op = pa_context_get_sink_info_list(
        connection.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info != nullptr) copy_sink(info, q->sinks.emplace_back());
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!connection.complete(op)) return std::unexpected(not_found(connection.last_error()));
    for (auto& sink : query.sinks) devices.push_back(std::make_unique<PulseDevice>(*connection_, std::move(sink)));
    return devices;
  }

 private:
  std::expected<std::shared_ptr<PulseConnection>, WinError> connection_;
};

class PulseLoopbackAudio final : public LoopbackAudio {
 public:
  // There is no process-loopback device here, so its activation is refused
  // at once, as on a Windows build that lacks it.
  std::expected<std::shared_ptr<ActivateAudioInterfaceOperation>, WinError> activate_audio_interface_async(
      std::string_view /*path*/, const PropVariantBlob& /*params*/,
      std::shared_ptr<ActivateCompletionHandler> /*handler*/) override {
    return std::unexpected(WinError::from_hresult(hresult::not_implemented, "Not implemented"));
  }

  // The connection is made here; failing to reach the server shows at the
  // first endpoint request, as a missing device would on Windows.
  std::expected<std::unique_ptr<AudioDeviceEnumerator>, WinError> create_device_enumerator() override {
    return std::make_unique<PulseEnumerator>(PulseConnection::open());
  }

  std::expected<std::shared_ptr<AudioEvent>, WinError> create_event() override {
    return std::make_shared<LinuxAudioEvent>();
  }
};

}  // namespace

std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio() { return std::make_shared<PulseLoopbackAudio>(); }

}  // namespace velto::platform::linux_backend
