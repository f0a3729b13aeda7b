/*
 * Simulates process-loopback audio capture for tests on top of one shared State. That State holds
 * the mix format, the endpoints and their sessions, per-process activation failures, packets timed
 * against a ManualClock, and a record of every audio client made. An activation completes on a
 * thread of its own, and the operation it gives the handler hands out at most one FakeAudioClient.
 * Every client adds a record that its later calls update. A packet becomes readable once the clock
 * reaches its time, and FakeEvent::wait moves the clock forward instead of sleeping.
 */
#include "platform/fake/fake_loopback_audio.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace velto::platform::fake {

namespace {

// Two channels of 32-bit float at 48 kHz: block_align is 2 * 4 = 8 bytes, avg_bytes_per_sec is
// 48000 * 8 = 384000, and cb_size 22 covers the extensible tail.
WaveFormat default_mix_format() {
  WaveFormat format;
  format.format_tag = wave_format_extensible;
  format.channels = 2;
  format.samples_per_sec = 48000;
  format.bits_per_sample = 32;
  format.block_align = 8;
  format.avg_bytes_per_sec = 48000 * 8;
  format.cb_size = 22;
  format.sub_format = SubFormat::IeeeFloat;
  return format;
}

std::string describe(const WaveFormat& f) {
  return fmt::format("{} Hz, {} ch, {} bit, tag={}", f.samples_per_sec, f.channels, f.bits_per_sample, f.format_tag);
}

// Reads four little-endian bytes starting at `at`. A blob too short for them yields 0, so an
// 8-byte blob reads mode as 0.
std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  if (bytes.size() >= at + 4) {
    v = static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  }
  return v;
}

}  // namespace

struct FakeLoopbackAudio::State {
  std::shared_ptr<CallScript> script;
  std::shared_ptr<base::ManualClock> clock;
  mutable std::mutex mutex;
  bool process_loopback = true;
  struct ActivationFailure {
    HResult result;
    bool null_interface;
  };
  // Keyed by process id; a process without an entry activates with S_OK and gets a client.
  std::map<std::uint32_t, ActivationFailure> activation_failures;
  std::optional<WaveFormat> mix_format = default_mix_format();
  // Starts with one default endpoint until set_endpoints replaces the list.
  std::vector<FakeEndpoint> endpoints{FakeEndpoint{}};
  std::deque<FakePacket> packets;
  // Indexed by each client's index_; records are only ever appended, so those indexes stay valid.
  std::vector<FakeClientRecord> clients;
  // The completion threads started by activations, which the destructor joins.
  std::vector<std::thread> completions;

  std::optional<WinError> enter(std::string_view name, std::string text) {
    return script->enter(name, std::move(text));
  }

  template <typename F>
  void update_client(std::size_t index, F&& f) {
    std::lock_guard lock(mutex);
    // Runs f under the mutex; index must be a value returned by add_client.
    f(clients[index]);
  }

  std::size_t add_client(std::optional<std::uint32_t> excluded) {
    std::lock_guard lock(mutex);
    FakeClientRecord record;
    record.excluded_pid = excluded;
    clients.push_back(record);
    // Returns the record's position, which the client keeps so it can update the record later.
    return clients.size() - 1;
  }

  // With the mutex held.
  bool packet_due() const { return !packets.empty() && packets.front().at <= clock->now(); }
};

namespace {

using State = FakeLoopbackAudio::State;

class FakeEvent final : public AudioEvent {
 public:
  explicit FakeEvent(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void set() override {
    std::lock_guard lock(state_->mutex);
    signalled_ = true;
  }

  bool wait(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(state_->mutex);
    // A set() since the last wait, or a packet already due, wakes the caller at once; the
    // signalled flag is cleared in either case.
    if (std::exchange(signalled_, false) || state_->packet_due()) return true;
    const auto now = state_->clock->now();
    // For a packet due within the timeout, the clock jumps just to its time. With now at 100 ms, a
    // packet at 130 ms and a 50 ms timeout, the clock advances 30 ms and the wait returns true.
    if (!state_->packets.empty() && state_->packets.front().at <= now + timeout) {
      state_->clock->advance(state_->packets.front().at - now);
      return true;
    }
    // With no packet within reach, the whole timeout passes on the clock and the wait reports a
    // timeout.
    state_->clock->advance(timeout);
    return false;
  }

 private:
  std::shared_ptr<State> state_;
  bool signalled_ = false;  // under the state's mutex
};

class FakeCaptureClient final : public AudioCaptureClient {
 public:
  explicit FakeCaptureClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<std::uint32_t, WinError> get_next_packet_size() override {
    if (auto e = state_->enter("GetNextPacketSize", "GetNextPacketSize()")) return std::unexpected(*e);
    std::lock_guard lock(state_->mutex);
    // Reports zero frames when the queue is empty or its first packet is not yet due.
    return state_->packet_due() ? state_->packets.front().frames : 0u;
  }

  std::expected<CaptureBuffer, WinError> get_buffer() override {
    if (auto e = state_->enter("GetBuffer", "GetBuffer()")) return std::unexpected(*e);
    std::lock_guard lock(state_->mutex);
    // Returns an empty CaptureBuffer when nothing is due, and leaves any held packet in place.
    if (!state_->packet_due()) return CaptureBuffer{};
    // The packet moves out of the queue so that its bytes stay put until release.
    held_ = std::move(state_->packets.front());
    state_->packets.pop_front();
    // An empty payload gives a null data pointer. The next get_buffer replaces the held packet, so
    // the earlier pointer is valid only until then.
    return CaptureBuffer{held_->data.empty() ? nullptr : held_->data.data(), held_->frames, held_->flags};
  }

  HResult release_buffer(std::uint32_t frames) override {
    auto e = state_->enter("ReleaseBuffer", fmt::format("ReleaseBuffer({})", frames));
    // The held packet is dropped even when the script fails the call, and the scripted code comes
    // back as the HRESULT.
    held_.reset();
    return e ? static_cast<HResult>(e->code) : hresult::ok;
  }

 private:
  std::shared_ptr<State> state_;
  std::optional<FakePacket> held_;
};

class FakeAudioClient final : public AudioClient {
 public:
  FakeAudioClient(std::shared_ptr<State> state, std::optional<std::uint32_t> excluded)
      : state_(state), index_(state->add_client(excluded)) {}
  ~FakeAudioClient() override {
    // The record is marked released rather than removed, so the other clients' indexes still point
    // at their own records.
    state_->update_client(index_, [](FakeClientRecord& r) { r.released = true; });
  }

  std::expected<std::optional<WaveFormat>, WinError> get_mix_format() override {
    if (auto e = state_->enter("GetMixFormat", "GetMixFormat()")) return std::unexpected(*e);
    std::lock_guard lock(state_->mutex);
    return state_->mix_format;
  }

  HResult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration, std::int64_t periodicity,
                     const WaveFormat& format) override {
    if (auto e = state_->enter("Initialize",
                               fmt::format("Initialize({}, 0x{:08X}, {}, {}, {})", static_cast<std::uint32_t>(mode),
                                           stream_flags, buffer_duration, periodicity, describe(format)))) {
      // A failed Initialize stores nothing; the format and stream flags are recorded only on
      // success.
      return static_cast<HResult>(e->code);
    }
    state_->update_client(index_, [&](FakeClientRecord& r) {
      r.format = format;
      r.stream_flags = stream_flags;
    });
    return hresult::ok;
  }

  HResult set_event_handle(std::shared_ptr<AudioEvent> event) override {
    if (auto e = state_->enter("SetEventHandle", "SetEventHandle()")) return static_cast<HResult>(e->code);
    // The event is kept, but this class never signals it; waking comes only from FakeEvent::wait
    // and the queued packets.
    event_ = std::move(event);
    state_->update_client(index_, [](FakeClientRecord& r) { r.event_set = true; });
    return hresult::ok;
  }

  std::expected<std::unique_ptr<AudioCaptureClient>, WinError> get_capture_client() override {
    if (auto e = state_->enter("GetService", "GetService(IAudioCaptureClient)")) return std::unexpected(*e);
    // Each call makes a new capture client over the shared packet queue.
    return std::make_unique<FakeCaptureClient>(state_);
  }

  HResult start() override {
    if (auto e = state_->enter("Start", "Start()")) return static_cast<HResult>(e->code);
    state_->update_client(index_, [](FakeClientRecord& r) { r.started = true; });
    return hresult::ok;
  }

  HResult stop() override {
    auto e = state_->enter("Stop", "Stop()");
    // stopped is recorded even when the script fails the call.
    state_->update_client(index_, [](FakeClientRecord& r) { r.stopped = true; });
    return e ? static_cast<HResult>(e->code) : hresult::ok;
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
  std::shared_ptr<AudioEvent> event_;
};

class FakeOperation final : public ActivateAudioInterfaceOperation {
 public:
  FakeOperation(std::shared_ptr<State> state, std::uint32_t pid, HResult result, bool null_interface)
      : state_(std::move(state)), pid_(pid), result_(result), null_interface_(null_interface) {}

  std::expected<Result, WinError> get_activate_result() override {
    if (auto e = state_->enter("GetActivateResult", "GetActivateResult()")) return std::unexpected(*e);
    Result out;
    out.activate_result = result_;
    // Only the first successful call hands out a client, and its record carries the pid as
    // excluded_pid. Later calls, failures and null_interface return the result without a client.
    if (succeeded(result_) && !null_interface_ && !handed_out_) {
      handed_out_ = true;
      out.activated = std::make_unique<FakeAudioClient>(state_, pid_);
    }
    return out;
  }

 private:
  std::shared_ptr<State> state_;
  std::uint32_t pid_;
  HResult result_;
  bool null_interface_;
  bool handed_out_ = false;
};

class FakeDevice final : public AudioDevice {
 public:
  FakeDevice(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}

  std::expected<std::unique_ptr<AudioClient>, WinError> activate_audio_client() override {
    if (auto e = state_->enter("Activate", fmt::format("Activate(IAudioClient, device {})", index_))) {
      return std::unexpected(*e);
    }
    // A client activated from an endpoint excludes no process.
    return std::make_unique<FakeAudioClient>(state_, std::nullopt);
  }

  std::expected<std::vector<std::expected<std::uint32_t, WinError>>, WinError> session_process_ids() override {
    if (auto e = state_->enter("GetSessionEnumerator", fmt::format("GetSessionEnumerator(device {})", index_))) {
      return std::unexpected(*e);
    }
    std::lock_guard lock(state_->mutex);
    // An index beyond the current endpoints, which can happen after set_endpoints shrinks the
    // list, fails with E_FAIL just like sessions_fail.
    if (index_ >= state_->endpoints.size() || state_->endpoints[index_].sessions_fail) {
      return std::unexpected(WinError::from_hresult(hresult::fail, "Unspecified error"));
    }
    std::vector<std::expected<std::uint32_t, WinError>> ids;
    for (const auto& pid : state_->endpoints[index_].session_pids) {
      // A session without a process id becomes a single E_FAIL entry, and the rest of the list is
      // still returned.
      if (pid) {
        ids.emplace_back(*pid);
      } else {
        ids.emplace_back(std::unexpected(WinError::from_hresult(hresult::fail, "Unspecified error")));
      }
    }
    return ids;
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
};

class FakeEnumerator final : public AudioDeviceEnumerator {
 public:
  explicit FakeEnumerator(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<std::unique_ptr<AudioDevice>, WinError> get_default_audio_endpoint(DataFlow flow,
                                                                                   DeviceRole role) override {
    if (auto e = state_->enter("GetDefaultAudioEndpoint",
                               fmt::format("GetDefaultAudioEndpoint({}, {})", static_cast<std::uint32_t>(flow),
                                           static_cast<std::uint32_t>(role)))) {
      return std::unexpected(*e);
    }
    // The default endpoint is always endpoint 0, whatever flow and role are asked for.
    return std::make_unique<FakeDevice>(state_, 0);
  }

  std::expected<std::vector<std::unique_ptr<AudioDevice>>, WinError> enum_audio_endpoints(
      DataFlow flow, std::uint32_t state_mask) override {
    if (auto e = state_->enter("EnumAudioEndpoints", fmt::format("EnumAudioEndpoints({}, 0x{:X})",
                                                                 static_cast<std::uint32_t>(flow), state_mask))) {
      return std::unexpected(*e);
    }
    std::size_t count = 0;
    {
      std::lock_guard lock(state_->mutex);
      // Only the count is read here; each device looks up its endpoint by index when it is called
      // later.
      count = state_->endpoints.size();
    }
    std::vector<std::unique_ptr<AudioDevice>> devices;
    for (std::size_t i = 0; i < count; ++i) devices.push_back(std::make_unique<FakeDevice>(state_, i));
    return devices;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

FakeLoopbackAudio::FakeLoopbackAudio(std::shared_ptr<base::ManualClock> clock, std::shared_ptr<CallScript> script)
    : state_(std::make_shared<State>()), script_(std::move(script)), clock_(std::move(clock)) {
  state_->script = script_;
  state_->clock = clock_;
}

FakeLoopbackAudio::~FakeLoopbackAudio() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // The threads are swapped out under the lock and joined outside it, because a completion
    // handler takes the same mutex when it creates its client.
    threads.swap(state_->completions);
  }
  for (auto& t : threads) t.join();
}

void FakeLoopbackAudio::set_process_loopback(bool available) {
  std::lock_guard lock(state_->mutex);
  state_->process_loopback = available;
}

void FakeLoopbackAudio::fail_activation(std::uint32_t pid, HResult result, bool null_interface) {
  std::lock_guard lock(state_->mutex);
  state_->activation_failures[pid] = State::ActivationFailure{result, null_interface};
}

void FakeLoopbackAudio::set_mix_format(std::optional<WaveFormat> format) {
  std::lock_guard lock(state_->mutex);
  state_->mix_format = format;
}

void FakeLoopbackAudio::set_endpoints(std::vector<FakeEndpoint> endpoints) {
  std::lock_guard lock(state_->mutex);
  state_->endpoints = std::move(endpoints);
}

void FakeLoopbackAudio::queue_packet(FakePacket packet) {
  std::lock_guard lock(state_->mutex);
  state_->packets.push_back(std::move(packet));
}

std::size_t FakeLoopbackAudio::packets_left() const {
  std::lock_guard lock(state_->mutex);
  return state_->packets.size();
}

std::vector<FakeClientRecord> FakeLoopbackAudio::clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->clients;
}

std::expected<std::shared_ptr<ActivateAudioInterfaceOperation>, WinError>
FakeLoopbackAudio::activate_audio_interface_async(std::string_view path, const PropVariantBlob& params,
                                                  std::shared_ptr<ActivateCompletionHandler> handler) {
  // The parameter blob is read as three little-endian words: type at offset 0, pid at 4 and mode
  // at 8.
  const std::uint32_t type = read_u32(params.blob, 0);
  const std::uint32_t pid = read_u32(params.blob, 4);
  const std::uint32_t mode = read_u32(params.blob, 8);
  if (auto e = state_->enter("ActivateAudioInterfaceAsync",
                             fmt::format("ActivateAudioInterfaceAsync({}, vt={} blob={} type={} pid={} mode={})", path,
                                         params.vt, params.blob.size(), type, pid, mode))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(state_->mutex);
  // Refused with E_NOTIMPL when process loopback is switched off or the path names any other
  // device.
  if (!state_->process_loopback || path != virtual_audio_device_process_loopback) {
    return std::unexpected(WinError::from_hresult(hresult::not_implemented, "Not implemented"));
  }
  HResult result = hresult::ok;
  bool null_interface = false;
  // A failure set for this pid decides the operation's result; without one, activation succeeds.
  if (auto it = state_->activation_failures.find(pid); it != state_->activation_failures.end()) {
    result = it->second.result;
    null_interface = it->second.null_interface;
  }
  auto operation = std::make_shared<FakeOperation>(state_, pid, result, null_interface);
  // The system completes on a thread of its own.
  state_->completions.emplace_back([operation, handler] { handler->activate_completed(*operation); });
  return operation;
}

std::expected<std::unique_ptr<AudioDeviceEnumerator>, WinError> FakeLoopbackAudio::create_device_enumerator() {
  if (auto e = state_->enter("CoCreateInstance", "CoCreateInstance(MMDeviceEnumerator)")) return std::unexpected(*e);
  return std::make_unique<FakeEnumerator>(state_);
}

std::expected<std::shared_ptr<AudioEvent>, WinError> FakeLoopbackAudio::create_event() {
  if (auto e = state_->enter("CreateEventW", "CreateEventW()")) return std::unexpected(*e);
  // Each event shares the state, so its waits see the queued packets and move the clock.
  return std::make_shared<FakeEvent>(state_);
}

}  // namespace velto::platform::fake
