// Loopback capture from PulseAudio's sink monitors, behind the Core Audio
// shapes of platform/loopback_audio.hpp.
//
// A connection has no thread of its own (platform/linux/pulse_connection.hpp):
// what the server sent is read when GetNextPacketSize finds nothing left of
// it, and the wait of an event that a stream signals runs the loop until the
// stream has data.
//
// pa_simple cannot tell how much is waiting without blocking, which the
// capture's drain needs (GetNextPacketSize), so a record stream is read with
// pa_stream_peek / pa_stream_drop: one peeked fragment is one packet.

#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/audio.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_process_loopback.hpp"

namespace velto::platform::linux_backend {

namespace {

WinError plain(HResult code) { return WinError::from_hresult(code, {}); }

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
    if (failed()) return std::unexpected(pulse_invalidated(error()));
    if (!readable) return {};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return std::unexpected(pulse_invalidated(error()));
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
    const auto record = record_spec_of(format);
    if (!record) return hresult::unsupported_format;
    const auto& [spec, map] = *record;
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
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(pulse_fragment_usec, &spec));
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
    bind_event(event.get(), stream_->connection);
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
    if (!connection_->complete(op)) return std::unexpected(pulse_invalidated(connection_->last_error()));
    return std::move(query.ids);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  SinkInfo sink_;
};

class PulseEnumerator final : public AudioDeviceEnumerator {
 public:
  explicit PulseEnumerator(std::expected<std::shared_ptr<PulseConnection>, WinError> connection)
      : connection_(std::move(connection)) {}

  std::expected<std::unique_ptr<AudioDevice>, WinError> get_default_audio_endpoint(DataFlow flow,
                                                                                   DeviceRole /*role*/) override {
    if (!connection_) return std::unexpected(connection_.error());
    if (flow != DataFlow::Render) return std::unexpected(pulse_not_found("only render endpoints are listed"));
    std::lock_guard lock((*connection_)->mutex());
    auto sink = query_default_sink(**connection_);
    if (!sink) return std::unexpected(sink.error());
    return std::make_unique<PulseDevice>(*connection_, std::move(*sink));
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
    if (!connection.complete(op)) return std::unexpected(pulse_not_found(connection.last_error()));
    for (auto& sink : sinks) devices.push_back(std::make_unique<PulseDevice>(*connection_, std::move(sink)));
    return devices;
  }

 private:
  std::expected<std::shared_ptr<PulseConnection>, WinError> connection_;
};

// The operation of an accepted activation: the client was made at the
// call, so it only hands it out.
class ActivatedOperation final : public ActivateAudioInterfaceOperation {
 public:
  explicit ActivatedOperation(std::unique_ptr<AudioClient> client) : client_(std::move(client)) {}
  std::expected<Result, WinError> get_activate_result() override {
    std::lock_guard lock(mutex_);
    return Result{hresult::ok, std::move(client_)};
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<AudioClient> client_;
};

std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

class PulseLoopbackAudio final : public LoopbackAudio {
 public:
  PulseLoopbackAudio(std::shared_ptr<ProcessSnapshots> processes, ProcessLoopback process_loopback)
      : processes_(std::move(processes)), process_loopback_(process_loopback) {}

  ~PulseLoopbackAudio() override { join_completions(); }

  // The connection to the server and the checks of what it can do are made
  // here, on the caller's thread, so that a server without it refuses the
  // activation with its reason; the handler is then called on a thread of
  // the back end's, as the system would.
  std::expected<std::shared_ptr<ActivateAudioInterfaceOperation>, WinError> activate_audio_interface_async(
      std::string_view path, const PropVariantBlob& params,
      std::shared_ptr<ActivateCompletionHandler> handler) override {
    if (process_loopback_ == ProcessLoopback::Absent || path != virtual_audio_device_process_loopback) {
      return std::unexpected(WinError::from_hresult(hresult::not_implemented, "Not implemented"));
    }
    // AUDIOCLIENT_ACTIVATION_PARAMS: type, target process, loopback mode.
    if (handler == nullptr || params.vt != vt_blob || params.blob.size() != 12 ||
        read_u32(params.blob, 0) != audioclient_activation_type_process_loopback) {
      return std::unexpected(hresult_error(hresult::invalid_arg));
    }
    const std::uint32_t pid = read_u32(params.blob, 4);
    const std::uint32_t mode = read_u32(params.blob, 8);
    if (mode != process_loopback_mode_exclude_target_process_tree) {
      return std::unexpected(
          pulse_error(hresult::not_implemented, "Not implemented", "only leaving a process tree out is done here"));
    }
    auto client = open_process_loopback(pid, processes_);
    if (!client) return std::unexpected(client.error());
    auto operation = std::make_shared<ActivatedOperation>(std::move(*client));
    // The completions before this one have called their handlers by now, or nearly.
    join_completions();
    try {
      std::lock_guard lock(mutex_);
      completions_.emplace_back([operation, handler]() noexcept {
        try {
          (void)handler->activate_completed(*operation);
        } catch (...) {
          // A handler must not throw; the waiter would wait for good, as for a lost completion.
        }
      });
    } catch (const std::system_error&) {
      return std::unexpected(hresult_error(hresult::out_of_memory));
    }
    return operation;
  }

  // The connection is made here; failing to reach the server shows at the
  // first endpoint request, as a missing device would on Windows.
  std::expected<std::unique_ptr<AudioDeviceEnumerator>, WinError> create_device_enumerator() override {
    return std::make_unique<PulseEnumerator>(PulseConnection::open());
  }

  std::expected<std::shared_ptr<AudioEvent>, WinError> create_event() override { return LinuxAudioEvent::create(); }

 private:
  void join_completions() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      done.swap(completions_);
    }
    for (auto& t : done) t.join();
  }

  std::shared_ptr<ProcessSnapshots> processes_;
  ProcessLoopback process_loopback_;
  std::mutex mutex_;
  std::vector<std::thread> completions_;
};

}  // namespace

std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio(std::shared_ptr<ProcessSnapshots> processes,
                                                         ProcessLoopback process_loopback) {
  return std::make_shared<PulseLoopbackAudio>(std::move(processes), process_loopback);
}

std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio() {
  return make_pulse_loopback_audio(make_proc_snapshots(), ProcessLoopback::Available);
}

}  // namespace velto::platform::linux_backend
