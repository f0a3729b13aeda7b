// Loopback capture from PulseAudio's sink monitors, behind the Core Audio
// shapes of platform/loopback_audio.hpp.
//
// A connection has no thread of its own: its main loop runs on whichever
// thread calls into it, under the connection's mutex. The capture wakes
// every few milliseconds anyway, so what the server sent is read in that
// same wake-up, when GetNextPacketSize finds nothing left of it; a thread
// of the library's would wake once more for every fragment. The wait of an
// event that a stream signals runs the loop until the stream has data.
//
// pa_simple cannot tell how much is waiting without blocking, which the
// capture's drain needs (GetNextPacketSize), so a record stream is read with
// pa_stream_peek / pa_stream_drop: one peeked fragment is one packet.

#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/audio.hpp"
#include "platform/linux/pulse_loop.hpp"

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

// A connection to the server on a loop its callers run.
class PulseConnection {
 public:
  static std::expected<std::shared_ptr<PulseConnection>, WinError> open() {
    auto self = std::shared_ptr<PulseConnection>(new PulseConnection());
    if (self->context_ == nullptr) return std::unexpected(not_found("out of memory"));
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(not_found(pa_strerror(pa_context_errno(self->context_))));
    }
    std::lock_guard lock(self->mutex_);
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
    if (context_ == nullptr) return;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Held around every call into libpulse for this connection.
  std::mutex& mutex() { return mutex_; }
  pa_context* context() const { return context_; }
  bool usable() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // With the lock held: handles what the server has sent, without waiting.
  void pump() { loop_.pump(); }

  // With the lock held: runs the loop until `done` or `timeout`; a readable
  // `wake_fd` makes it ask `done` again.
  bool run_for(const std::function<bool()>& done, std::chrono::microseconds timeout, int wake_fd = -1) {
    return loop_.run_until(done, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(0, timeout.count())),
                           wake_fd);
  }

  // With the lock held: waits for `done` for at most the request limit.
  bool wait_until(const std::function<bool()>& done) {
    return loop_.run_until(done, pa_rtclock_now() + request_limit_usec);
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

 private:
  PulseConnection() : context_(pa_context_new(loop_.api(), "Velto")) {}

  PulseLoop loop_;  // outlives the context, whose events it holds
  pa_context* context_ = nullptr;
  std::mutex mutex_;
};

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string monitor;
  pa_sample_spec spec{};
};

// An auto-reset event on an eventfd. When a stream of a connection signals
// it, its waits run that connection's loop: nothing else reads the server.
class LinuxAudioEvent final : public AudioEvent {
 public:
  static std::expected<std::shared_ptr<LinuxAudioEvent>, WinError> create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(win32_error(win32::not_enough_memory));
    return std::shared_ptr<LinuxAudioEvent>(new LinuxAudioEvent(fd));
  }
  ~LinuxAudioEvent() override { ::close(fd_); }
  LinuxAudioEvent(const LinuxAudioEvent&) = delete;
  LinuxAudioEvent& operator=(const LinuxAudioEvent&) = delete;

  void set() override {
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and that one is signalled already.
    (void)!::write(fd_, &one, sizeof one);
  }

  bool wait(std::chrono::milliseconds timeout) override {
    if (auto connection = connection_.lock()) {
      std::lock_guard lock(connection->mutex());
      return connection->run_for([&] { return consume(); }, timeout, fd_);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (consume()) return true;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd one{fd_, POLLIN, 0};
      (void)::poll(&one, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    }
  }

  // The connection whose stream signals this event.
  void signalled_from(std::weak_ptr<PulseConnection> connection) { connection_ = std::move(connection); }

 private:
  explicit LinuxAudioEvent(int fd) : fd_(fd) {}
  // Resets the event; true when it was signalled.
  bool consume() {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }

  int fd_;
  std::weak_ptr<PulseConnection> connection_;
};

// The record stream of one loopback client, shared by the client and its
// capture client. Callbacks refer to it only while the stream exists.
// Everything here is read and written under the connection's mutex.
struct MonitorStream {
  std::shared_ptr<PulseConnection> connection;
  SinkInfo sink;
  pa_stream* stream = nullptr;
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // as the state callback last saw it
  std::size_t frame_bytes = 0;
  std::shared_ptr<AudioEvent> event;
  // Data came in that has not been peeked to its end.
  bool readable = false;
  // The fragment handed out by peek and not yet dropped.
  bool peeked = false;
  const void* peek_data = nullptr;
  std::size_t peek_bytes = 0;
  std::vector<std::uint8_t> zeros;

  ~MonitorStream() {
    if (stream == nullptr) return;
    std::lock_guard lock(connection->mutex());
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  bool failed() const { return !PA_STREAM_IS_GOOD(state); }
  std::string error() const { return connection->last_error(); }

  // Makes the next fragment the current one, reading what the server has
  // sent once nothing is left of what came before.
  std::expected<void, WinError> peek() {
    if (peeked) return {};
    if (!readable) connection->pump();
    if (failed()) return std::unexpected(invalidated(error()));
    if (!readable) return {};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return std::unexpected(invalidated(error()));
    if (bytes == 0) {
      readable = false;
      return {};
    }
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
    std::lock_guard lock(stream_->connection->mutex());
    if (auto ok = stream_->peek(); !ok) return std::unexpected(ok.error());
    return static_cast<std::uint32_t>(stream_->peeked ? stream_->peek_bytes / stream_->frame_bytes : 0);
  }

  std::expected<CaptureBuffer, WinError> get_buffer() override {
    std::lock_guard lock(stream_->connection->mutex());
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
    std::lock_guard lock(stream_->connection->mutex());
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
    std::lock_guard lock(connection.mutex());
    if (!connection.usable()) return hresult::device_invalidated;
    pa_stream* stream = pa_stream_new(connection.context(), "Velto loopback", &spec, &map);
    if (stream == nullptr) return hresult::device_invalidated;
    stream_->stream = stream;
    stream_->frame_bytes = pa_frame_size(&spec);
    MonitorStream* shared = stream_.get();
    pa_stream_set_state_callback(
        stream, [](pa_stream* s, void* data) { static_cast<MonitorStream*>(data)->state = pa_stream_get_state(s); },
        shared);
    pa_stream_set_read_callback(
        stream,
        [](pa_stream*, std::size_t, void* data) {
          auto* s = static_cast<MonitorStream*>(data);
          s->readable = true;
          if (s->event) s->event->set();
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
    const bool settled = connection.wait_until([&] { return stream_->state == PA_STREAM_READY || stream_->failed(); });
    if (!settled || stream_->state != PA_STREAM_READY) return hresult::device_invalidated;
    return hresult::ok;
  }

  HResult set_event_handle(std::shared_ptr<AudioEvent> event) override {
    if (stream_->stream == nullptr) return hresult::not_initialized;
    // The events of this back end's own wait by reading the server.
    if (auto* own = dynamic_cast<LinuxAudioEvent*>(event.get())) own->signalled_from(stream_->connection);
    std::lock_guard lock(stream_->connection->mutex());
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
    std::lock_guard lock(connection.mutex());
    if (stream_->failed()) return hresult::device_invalidated;
    pa_operation* op = pa_stream_cork(stream_->stream, corked ? 1 : 0, nullptr, nullptr);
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
      std::uint32_t sink;
      std::vector<std::expected<std::uint32_t, WinError>> ids;
    } query{sink_.index, {}};
    std::lock_guard lock(connection_->mutex());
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
      std::string default_sink;
      std::optional<SinkInfo> sink;
    } query;
    std::lock_guard lock(connection.mutex());
    pa_operation* op = pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info != nullptr && info->default_sink_name != nullptr) q->default_sink = info->default_sink_name;
        },
        &query);
    if (!connection.complete(op)) return std::unexpected(not_found(connection.last_error()));
    if (query.default_sink.empty()) return std::unexpected(not_found("no default sink"));
    op = pa_context_get_sink_info_by_name(
        connection.context(), query.default_sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info != nullptr) copy_sink(info, q->sink.emplace());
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
    std::vector<SinkInfo> sinks;
    std::lock_guard lock(connection.mutex());
    pa_operation* op = pa_context_get_sink_info_list(
        connection.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) copy_sink(info, static_cast<std::vector<SinkInfo>*>(data)->emplace_back());
        },
        &sinks);
    if (!connection.complete(op)) return std::unexpected(not_found(connection.last_error()));
    for (auto& sink : sinks) devices.push_back(std::make_unique<PulseDevice>(*connection_, std::move(sink)));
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

  std::expected<std::shared_ptr<AudioEvent>, WinError> create_event() override { return LinuxAudioEvent::create(); }
};

}  // namespace

std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio() { return std::make_shared<PulseLoopbackAudio>(); }

}  // namespace velto::platform::linux_backend
