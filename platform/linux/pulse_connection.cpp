/*
 * Wraps a PulseAudio context driven by its own loop: open connects without autospawning the server
 * and waits until the context is ready or has failed, and each request is completed by running the
 * loop until its operation ends or a five-second limit passes. The connection's mutex is held
 * while the loop runs. The file also maps wave formats to Pulse sample specs, finds the default
 * sink in two requests, and provides an eventfd-backed audio event whose wait drives the
 * connection's loop when one is attached.
 */
#include "platform/linux/pulse_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>

namespace velto::platform::linux_backend {

namespace {

// How long a request to the server may take before it counts as failed.
constexpr pa_usec_t request_limit_usec = 5'000'000;

}  // namespace

// With an empty base the message is the PulseAudio cause alone; otherwise the base text comes
// first.
WinError pulse_error(HResult code, std::string_view base, std::string_view cause) {
  if (base.empty()) return WinError::from_hresult(code, fmt::format("PulseAudio: {}", cause));
  return WinError::from_hresult(code, fmt::format("{} PulseAudio: {}", base, cause));
}
WinError pulse_not_found(std::string_view cause) {
  return pulse_error(hresult::not_found, "Element not found.", cause);
}
WinError pulse_invalidated(std::string_view cause) { return pulse_error(hresult::device_invalidated, "", cause); }

// A null context from pa_context_new is reported by open as out of memory.
PulseConnection::PulseConnection() : context_(pa_context_new(loop_.api(), "Velto")) {}

std::expected<std::shared_ptr<PulseConnection>, WinError> PulseConnection::open() {
  auto self = std::shared_ptr<PulseConnection>(new PulseConnection());
  if (self->context_ == nullptr) return std::unexpected(pulse_not_found("out of memory"));
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(pulse_not_found(pa_strerror(pa_context_errno(self->context_))));
  }
  // Held for the whole wait, as for every run of this connection's loop.
  std::lock_guard lock(self->mutex_);
  // Settles on READY or on any failed or terminated state; the check below tells the two apart.
  const bool settled = self->wait_until([&] {
    const auto state = pa_context_get_state(self->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) return std::unexpected(pulse_not_found("no answer from the server"));
  if (pa_context_get_state(self->context_) != PA_CONTEXT_READY) {
    return std::unexpected(pulse_not_found(pa_strerror(pa_context_errno(self->context_))));
  }
  return self;
}

PulseConnection::~PulseConnection() {
  if (context_ == nullptr) return;
  pa_context_disconnect(context_);
  pa_context_unref(context_);
}

bool PulseConnection::run_for(const std::function<bool()>& done, std::chrono::microseconds timeout, int wake_fd) {
  // A negative timeout is taken as zero; the deadline is measured on Pulse's real-time clock.
  return loop_.run_until(done, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(0, timeout.count())),
                         wake_fd);
}

bool PulseConnection::wait_until(const std::function<bool()>& done) {
  return loop_.run_until(done, pa_rtclock_now() + request_limit_usec);
}

// Takes ownership of op: a null op counts as failure, and an operation still running after the
// wait (limit reached or context unusable) is cancelled before its reference is dropped. True only
// when the operation reached DONE.
bool PulseConnection::complete(pa_operation* op) {
  if (op == nullptr) return false;
  const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !usable(); });
  const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

void copy_sink(const pa_sink_info* info, SinkInfo& out) {
  out.index = info->index;
  out.name = info->name != nullptr ? info->name : "";
  out.monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  out.spec = info->sample_spec;
}

// Accepts 32-bit float and 16- or 32-bit PCM, plain or extensible; e.g. 48 kHz stereo 16-bit PCM
// gives S16LE at 48000 Hz with 2 channels and the WAVEEX channel map. Anything else, zero channels
// or more than PA_CHANNELS_MAX gives no spec.
std::optional<RecordSpec> record_spec_of(const WaveFormat& format) {
  const bool extensible = format.format_tag == wave_format_extensible;
  const bool is_float =
      format.format_tag == wave_format_ieee_float || (extensible && format.sub_format == SubFormat::IeeeFloat);
  const bool is_pcm = format.format_tag == wave_format_pcm || (extensible && format.sub_format == SubFormat::Pcm);
  RecordSpec out{};
  if (is_float && format.bits_per_sample == 32) {
    out.spec.format = PA_SAMPLE_FLOAT32LE;
  } else if (is_pcm && format.bits_per_sample == 16) {
    out.spec.format = PA_SAMPLE_S16LE;
  } else if (is_pcm && format.bits_per_sample == 32) {
    out.spec.format = PA_SAMPLE_S32LE;
  } else {
    return std::nullopt;
  }
  out.spec.rate = format.samples_per_sec;
  // Capped so the narrowing cast cannot wrap; the check below still rejects counts above
  // PA_CHANNELS_MAX.
  out.spec.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(format.channels, 255));
  if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&out.spec)) {
    return std::nullopt;
  }
  if (pa_channel_map_init_auto(&out.map, out.spec.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) return std::nullopt;
  return out;
}

// First asks the server for the default sink's name, then fetches that sink's details. The
// callbacks write into the local Query, which outlives both requests because complete waits for
// each before returning.
std::expected<SinkInfo, WinError> query_default_sink(PulseConnection& connection) {
  struct Query {
    std::string default_sink;
    std::optional<SinkInfo> sink;
  } query;
  pa_operation* op = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info != nullptr && info->default_sink_name != nullptr) q->default_sink = info->default_sink_name;
      },
      &query);
  if (!connection.complete(op)) return std::unexpected(pulse_not_found(connection.last_error()));
  if (query.default_sink.empty()) return std::unexpected(pulse_not_found("no default sink"));
  op = pa_context_get_sink_info_by_name(
      connection.context(), query.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        // The end-of-list call carries no sink and is ignored.
        if (eol == 0 && info != nullptr) copy_sink(info, q->sink.emplace());
      },
      &query);
  if (!connection.complete(op) || !query.sink) return std::unexpected(pulse_not_found("the default sink is gone"));
  return std::move(*query.sink);
}

std::expected<std::shared_ptr<LinuxAudioEvent>, WinError> LinuxAudioEvent::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(win32_error(win32::not_enough_memory));
  return std::shared_ptr<LinuxAudioEvent>(new LinuxAudioEvent(fd));
}

LinuxAudioEvent::~LinuxAudioEvent() { ::close(fd_); }

void LinuxAudioEvent::set() {
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and that one is signalled already.
  (void)!::write(fd_, &one, sizeof one);
}

// With a live connection, waits by running its loop with this eventfd as a wake source, so Pulse
// callbacks keep being served; otherwise polls the eventfd until it is readable or the deadline
// passes.
bool LinuxAudioEvent::wait(std::chrono::milliseconds timeout) {
  if (auto connection = connection_.lock()) {
    std::lock_guard lock(connection->mutex());
    return connection->run_for([&] { return consume(); }, timeout, fd_);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (consume()) return true;
    // Rounded up, so a fraction of a millisecond still left polls once more instead of giving up
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd one{fd_, POLLIN, 0};
    (void)::poll(&one, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
  }
}

// Reading an eventfd returns and clears its count, so one wait absorbs every pending set; on an
// unset event the nonblocking read fails and the result is false.
bool LinuxAudioEvent::consume() {
  std::uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace velto::platform::linux_backend
