#pragma once
// The loopback capture thread `velto-wasapi`: what the computer plays,
// without the program's own sound when the system can leave a process tree
// out (process loopback), else the whole default output device, written as
// 48 kHz stereo s16le into the PCM pipe of the audio pipeline. A device
// that stays silent for a second gets one 20 ms block of zeros, then one
// more each further second.
//
// Everything here runs on the capture thread; its COM objects never leave
// it. Log records use the target "velto_media::platform::windows".

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "media/audio_convert.hpp"
#include "platform/com.hpp"
#include "platform/loopback_audio.hpp"
#include "platform/pipe.hpp"
#include "platform/process_snapshot.hpp"

namespace velto::media {

inline constexpr std::string_view wasapi_log_target = "velto_media::platform::windows";

// What the capture needs of the system.
struct CaptureServices {
  std::shared_ptr<platform::Com> com;
  std::shared_ptr<platform::LoopbackAudio> audio;
  std::shared_ptr<platform::ProcessSnapshots> processes;
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<base::Sleeper> sleeper;

  // The running system's services (the `linux` back end here).
  static CaptureServices system();
};

// Where the capture writes its stream: the PCM pipe's write end in the
// program. Closing the reader is what ends the capture.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // Writes the whole block; false once the reader is gone.
  virtual bool write(std::span<const std::uint8_t> block) = 0;
};

// The pipe's write end, written in whole 20 ms blocks. The encoder reads
// nothing shorter, so a part block held here until the next packet
// completes it delays no packet, and the encoder's thread wakes once a
// block rather than once a captured packet. A gone reader shows at the
// write that completes a block.
class PipeSink final : public PcmSink {
 public:
  explicit PipeSink(platform::PipeEnd end) : end_(std::move(end)) {}
  bool write(std::span<const std::uint8_t> bytes) override;

 private:
  platform::PipeEnd end_;
  std::array<std::uint8_t, pcm_block_bytes> part_{};
  std::size_t held_ = 0;  // bytes of part_ in use
};

struct DrainOutcome {
  bool wrote_data = false;   // a packet with frames was converted and written (silent ones too)
  bool pipe_closed = false;  // a write failed
};

// A started loopback client: the audio client, its capture client, the
// event it signals (event mode only) and the format of its packets.
struct LoopbackClient {
  std::unique_ptr<platform::AudioClient> client;
  std::unique_ptr<platform::AudioCaptureClient> capture;
  std::shared_ptr<platform::AudioEvent> event;
  CaptureFormat format;
  ~LoopbackClient();
  LoopbackClient() = default;
  LoopbackClient(LoopbackClient&&) = default;
  LoopbackClient& operator=(LoopbackClient&&) = default;
};

enum class WaitMode { Event, Poll };
enum class LoopEnd { PipeClosed, Rebind };

// The body of `velto-wasapi`. Owns the sink (the pipe's write end) and
// closes it when it ends; a failure is logged as "wasapi loopback: {}".
void run_wasapi_capture(const CaptureServices& services, std::unique_ptr<PcmSink> sink, bool exclude_discord);

// An audio client for process loopback that leaves out the tree of `pid`,
// or the error text. Waits for the system's completion.
std::expected<std::unique_ptr<platform::AudioClient>, std::string> activate_process_loopback(
    platform::LoopbackAudio& audio, std::uint32_t pid);
// Prepares an activated process-loopback client (48 kHz stereo s16, event driven).
std::expected<LoopbackClient, std::string> start_loopback_client(platform::LoopbackAudio& audio,
                                                                 std::unique_ptr<platform::AudioClient> client);
// The default render device in loopback, with its mix format.
std::expected<LoopbackClient, std::string> open_default_loopback(platform::LoopbackAudio& audio);

// Drains and writes until the pipe is gone or `still_bound` (asked about
// once a second) gives false. Stops the client before it returns.
LoopEnd run_capture_loop(LoopbackClient& client, PcmSink& sink, WaitMode mode, const std::function<bool()>& still_bound,
                         const base::Clock& clock, base::Sleeper& sleeper);
// Converts and writes every packet that is waiting; never fails.
DrainOutcome drain_capture_packets(platform::AudioCaptureClient& capture, PcmSink& sink, PcmConverter& converter);

// Steps 3 to 5 of the capture: leave out the program itself, else the
// default device; with a periodic check when one is given.
std::expected<LoopEnd, std::string> capture_leaving_out_self(const CaptureServices& services, PcmSink& sink,
                                                             const std::function<bool()>& still_bound);

// The text of a failed HRESULT.
std::string hresult_text(platform::HResult hr);

}  // namespace velto::media
