#pragma once
// A connection to the PulseAudio server whose main loop runs on whichever
// thread calls into it, under the connection's mutex, and the auto-reset
// event whose waits run that loop. The capture wakes every few milliseconds
// anyway, so what the server sent is read in those wake-ups; a thread of
// the library's would wake once more for every fragment.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/pulse_loop.hpp"
#include "platform/loopback_audio.hpp"

namespace velto::platform::linux_backend {

// The fragment a record stream is asked to deliver: small, so that a packet
// leaves the server soon after the sound was played.
inline constexpr pa_usec_t pulse_fragment_usec = 10'000;

// "<base> PulseAudio: <cause>" with `code`; just "PulseAudio: <cause>" without a base.
WinError pulse_error(HResult code, std::string_view base, std::string_view cause);
WinError pulse_not_found(std::string_view cause);
WinError pulse_invalidated(std::string_view cause);

class PulseConnection {
 public:
  // Connects to the server PulseAudio's own rules find (PULSE_SERVER, the
  // user's runtime folder); never starts one.
  static std::expected<std::shared_ptr<PulseConnection>, WinError> open();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Held around every call into libpulse for this connection.
  std::mutex& mutex() { return mutex_; }
  pa_context* context() const { return context_; }
  pa_mainloop_api* api() { return loop_.api(); }
  bool usable() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // With the lock held: handles what the server has sent, without waiting.
  void pump() { loop_.pump(); }
  // With the lock held: runs the loop until `done` or `timeout`; a readable
  // `wake_fd` makes it ask `done` again.
  bool run_for(const std::function<bool()>& done, std::chrono::microseconds timeout, int wake_fd = -1);
  // With the lock held: waits for `done` for at most the request limit.
  bool wait_until(const std::function<bool()>& done);
  // With the lock held: runs one request to its end; false when it did not
  // complete (the connection failed or the server did not answer). Never
  // from inside a callback of this connection.
  bool complete(pa_operation* op);

 private:
  PulseConnection();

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
void copy_sink(const pa_sink_info* info, SinkInfo& out);

// What a record stream is asked for to deliver `format`: its sample spec
// and WAVE_FORMAT_EXTENSIBLE's speaker order; none for a format it cannot
// be given (PCM of 16 or 32 bits and 32-bit float only).
struct RecordSpec {
  pa_sample_spec spec;
  pa_channel_map map;
};
std::optional<RecordSpec> record_spec_of(const WaveFormat& format);

// With the lock held: the server's default sink.
std::expected<SinkInfo, WinError> query_default_sink(PulseConnection& connection);

// An auto-reset event on an eventfd. When a stream of a connection signals
// it, its waits run that connection's loop: nothing else reads the server.
class LinuxAudioEvent final : public AudioEvent {
 public:
  static std::expected<std::shared_ptr<LinuxAudioEvent>, WinError> create();
  ~LinuxAudioEvent() override;
  LinuxAudioEvent(const LinuxAudioEvent&) = delete;
  LinuxAudioEvent& operator=(const LinuxAudioEvent&) = delete;

  void set() override;
  bool wait(std::chrono::milliseconds timeout) override;

  // The connection whose streams signal this event.
  void signalled_from(std::weak_ptr<PulseConnection> connection) { connection_ = std::move(connection); }

 private:
  explicit LinuxAudioEvent(int fd) : fd_(fd) {}
  // Resets the event; true when it was signalled.
  bool consume();

  int fd_;
  std::weak_ptr<PulseConnection> connection_;
};

// Binds `event` to `connection` when it is one of this back end's own.
inline void bind_event(AudioEvent* event, const std::shared_ptr<PulseConnection>& connection) {
  if (auto* own = dynamic_cast<LinuxAudioEvent*>(event)) own->signalled_from(connection);
}

}  // namespace velto::platform::linux_backend
