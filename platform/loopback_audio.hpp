#pragma once
// Loopback capture of what the computer plays, in the shape of Windows Core
// Audio (WASAPI): process-loopback activation on the virtual loopback
// device, the render endpoints and their audio sessions, audio clients in
// loopback and their capture clients, and the events a client signals.
//
// Contract (as on Windows):
// - An audio client, its capture client and its device are used by one
//   thread at a time; the capture client lives no longer than its client.
// - An accepted activation calls its completion handler exactly once, on a
//   thread of the system's (never the caller's inside the call), also when
//   the activation failed; the handler must not block.
// - Failures carry the HRESULT the system would give and its description.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/win_error.hpp"

namespace velto::platform {

// Wave format tags.
inline constexpr std::uint16_t wave_format_pcm = 1;
inline constexpr std::uint16_t wave_format_ieee_float = 3;
inline constexpr std::uint16_t wave_format_extensible = 0xFFFE;

// The samples' type behind WAVE_FORMAT_EXTENSIBLE (its SubFormat GUID).
enum class SubFormat : std::uint8_t { None, Pcm, IeeeFloat };

// WAVEFORMATEX, with the sub-format of the extensible form.
struct WaveFormat {
  std::uint16_t format_tag = wave_format_pcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;  // bytes after the base structure (22 for the extensible form)
  SubFormat sub_format = SubFormat::None;
  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

enum class ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };

// AUDCLNT_STREAMFLAGS_*.
inline constexpr std::uint32_t audclnt_streamflags_loopback = 0x00020000;
inline constexpr std::uint32_t audclnt_streamflags_eventcallback = 0x00040000;
inline constexpr std::uint32_t audclnt_streamflags_autoconvertpcm = 0x80000000;

// AUDCLNT_BUFFERFLAGS_*.
inline constexpr std::uint32_t audclnt_bufferflags_data_discontinuity = 0x1;
inline constexpr std::uint32_t audclnt_bufferflags_silent = 0x2;

// HRESULTs of the audio services (the general ones are beside WinError).
namespace hresult {
inline constexpr HResult device_invalidated = static_cast<HResult>(0x88890004u);  // AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr HResult unsupported_format = static_cast<HResult>(0x88890008u);  // AUDCLNT_E_UNSUPPORTED_FORMAT
inline constexpr HResult not_initialized = static_cast<HResult>(0x88890001u);     // AUDCLNT_E_NOT_INITIALIZED
}  // namespace hresult

// The path of the process-loopback virtual device (VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK).
inline constexpr std::string_view virtual_audio_device_process_loopback = "VAD\\Process_Loopback";

// AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK and PROCESS_LOOPBACK_MODE_*.
inline constexpr std::uint32_t audioclient_activation_type_process_loopback = 1;
inline constexpr std::uint32_t process_loopback_mode_include_target_process_tree = 0;
inline constexpr std::uint32_t process_loopback_mode_exclude_target_process_tree = 1;

inline constexpr std::uint16_t vt_blob = 65;

// A PROPVARIANT of type VT_BLOB: the activation parameters as bytes.
struct PropVariantBlob {
  std::uint16_t vt = vt_blob;
  std::vector<std::uint8_t> blob;
};

// An auto-reset event (CreateEventW with no name, not signalled).
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
  // SetEvent: wakes one waiter, or the next wait.
  virtual void set() = 0;
  // WaitForSingleObject: true when the event was signalled within `timeout`
  // (which resets it), false on the time-out.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// One captured packet as GetBuffer hands it out. `data` stays valid until
// ReleaseBuffer.
struct CaptureBuffer {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;  // AUDCLNT_BUFFERFLAGS_*
};

// IAudioCaptureClient.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // GetNextPacketSize: the frames of the next packet, 0 when none is waiting.
  virtual std::expected<std::uint32_t, WinError> get_next_packet_size() = 0;
  virtual std::expected<CaptureBuffer, WinError> get_buffer() = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

// IAudioClient.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // GetMixFormat: the device's shared-mode format; none for a null result.
  virtual std::expected<std::optional<WaveFormat>, WinError> get_mix_format() = 0;
  // Initialize with no session identifier. Durations in 100 ns units.
  virtual HResult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormat& format) = 0;
  // SetEventHandle: the client signals `event` whenever a packet is ready.
  // The client shares the event, so closing it on the caller's side never
  // leaves the client signalling a dead handle.
  virtual HResult set_event_handle(std::shared_ptr<AudioEvent> event) = 0;
  // GetService for IAudioCaptureClient.
  virtual std::expected<std::unique_ptr<AudioCaptureClient>, WinError> get_capture_client() = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
};

// IActivateAudioInterfaceAsyncOperation.
class ActivateAudioInterfaceOperation {
 public:
  virtual ~ActivateAudioInterfaceOperation() = default;
  struct Result {
    HResult activate_result = hresult::ok;
    std::unique_ptr<AudioClient> activated;  // null when no interface came back
  };
  // GetActivateResult. The activated interface is handed out once.
  virtual std::expected<Result, WinError> get_activate_result() = 0;
};

// IActivateAudioInterfaceCompletionHandler. It is agile: the system may
// call it on any thread.
class ActivateCompletionHandler {
 public:
  virtual ~ActivateCompletionHandler() = default;
  virtual HResult activate_completed(ActivateAudioInterfaceOperation& operation) = 0;
};

enum class DataFlow : std::uint32_t { Render = 0, Capture = 1 };                            // EDataFlow
enum class DeviceRole : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };  // ERole
inline constexpr std::uint32_t device_state_active = 0x1;

// IMMDevice.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Activate for IAudioClient (all server contexts).
  virtual std::expected<std::unique_ptr<AudioClient>, WinError> activate_audio_client() = 0;
  // Activate for IAudioSessionManager2, GetSessionEnumerator, and for every
  // session in order, whatever its state, IAudioSessionControl2's
  // GetProcessId (0 for sessions of the system). The outer failure is the
  // device's, the inner ones each session's.
  virtual std::expected<std::vector<std::expected<std::uint32_t, WinError>>, WinError> session_process_ids() = 0;
};

// IMMDeviceEnumerator.
class AudioDeviceEnumerator {
 public:
  virtual ~AudioDeviceEnumerator() = default;
  virtual std::expected<std::unique_ptr<AudioDevice>, WinError> get_default_audio_endpoint(DataFlow flow,
                                                                                           DeviceRole role) = 0;
  virtual std::expected<std::vector<std::unique_ptr<AudioDevice>>, WinError> enum_audio_endpoints(
      DataFlow flow, std::uint32_t state_mask) = 0;
};

// The entry points of the service.
class LoopbackAudio {
 public:
  virtual ~LoopbackAudio() = default;
  // ActivateAudioInterfaceAsync for IAudioClient on the device `path`. On
  // success the handler is called once the activation completes.
  virtual std::expected<std::shared_ptr<ActivateAudioInterfaceOperation>, WinError> activate_audio_interface_async(
      std::string_view path, const PropVariantBlob& params, std::shared_ptr<ActivateCompletionHandler> handler) = 0;
  // CoCreateInstance of the device enumerator (all server contexts).
  virtual std::expected<std::unique_ptr<AudioDeviceEnumerator>, WinError> create_device_enumerator() = 0;
  // CreateEventW: unnamed, auto-reset, not signalled.
  virtual std::expected<std::shared_ptr<AudioEvent>, WinError> create_event() = 0;
};

}  // namespace velto::platform
