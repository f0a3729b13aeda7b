#pragma once
// A scriptable Core Audio for tests: process-loopback activation that works,
// fails for chosen processes or does not exist; a default render endpoint
// with a chosen mix format; render endpoints with audio sessions; and
// capture clients that hand out scripted packets on a manual clock.
//
// Scripting: every call goes through `script()`, which records it as
// "Name(arguments)" and may fail it (script().fail("Initialize", error)).
// Time: a packet becomes available when the clock reaches its time. An
// event wait with nothing due moves the clock on to the next packet or by
// the whole time-out, so a capture loop runs through virtual seconds at
// once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "platform/fake/call_script.hpp"
#include "platform/loopback_audio.hpp"

namespace velto::platform::fake {

struct FakePacket {
  std::chrono::steady_clock::time_point at;  // available from this time on
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> data;  // empty: GetBuffer gives a null pointer
};

struct FakeEndpoint {
  // The sessions' process ids; an absent one fails its GetProcessId.
  std::vector<std::optional<std::uint32_t>> session_pids;
  bool sessions_fail = false;  // the session manager cannot be had
};

// What a test can see of one audio client after the fact.
struct FakeClientRecord {
  std::optional<std::uint32_t> excluded_pid;  // process loopback: the left-out tree; none for the default device
  std::optional<WaveFormat> format;           // as initialised
  std::uint32_t stream_flags = 0;
  bool event_set = false;
  bool started = false;
  bool stopped = false;
  bool released = false;
};

class FakeLoopbackAudio final : public LoopbackAudio {
 public:
  explicit FakeLoopbackAudio(std::shared_ptr<base::ManualClock> clock,
                             std::shared_ptr<CallScript> script = std::make_shared<CallScript>());
  ~FakeLoopbackAudio() override;

  CallScript& script() { return *script_; }
  base::ManualClock& clock() { return *clock_; }

  // Whether the process-loopback device exists (it does by default). When
  // it does not, ActivateAudioInterfaceAsync fails with E_NOTIMPL.
  void set_process_loopback(bool available);
  // The completion's activate result for leaving out `pid` (a failure code),
  // or an activation that gives no interface (`null_interface`).
  void fail_activation(std::uint32_t pid, HResult result, bool null_interface = false);
  // The default endpoint's mix format; none makes GetMixFormat give null.
  void set_mix_format(std::optional<WaveFormat> format);
  void set_endpoints(std::vector<FakeEndpoint> endpoints);
  // Packets for whichever capture client reads next, in time order.
  void queue_packet(FakePacket packet);
  std::size_t packets_left() const;

  // Every audio client made so far, in order.
  std::vector<FakeClientRecord> clients() const;

  // LoopbackAudio
  std::expected<std::shared_ptr<ActivateAudioInterfaceOperation>, WinError> activate_audio_interface_async(
      std::string_view path, const PropVariantBlob& params,
      std::shared_ptr<ActivateCompletionHandler> handler) override;
  std::expected<std::unique_ptr<AudioDeviceEnumerator>, WinError> create_device_enumerator() override;
  std::expected<std::shared_ptr<AudioEvent>, WinError> create_event() override;

  // The shared state behind the objects this fake hands out.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<CallScript> script_;
  std::shared_ptr<base::ManualClock> clock_;
};

}  // namespace velto::platform::fake
