#pragma once
// The audio pipeline: the computer's sound as 20 ms Opus packets for the
// engine. A PCM source (signed 16-bit little-endian, 48000 Hz, two
// interleaved channels, no header) feeds the thread `velto-audio`, which
// reads one 3840-byte block per packet, encodes it and sends it over a
// bounded channel of 32 packets, waiting while the channel is full.
//
// Sources, chosen by VELTO_AUDIO:
// - "loop" (the default): the loopback capture thread `velto-wasapi`
//   writes into an anonymous pipe;
// - "sck": the external capture program `velto-sck-audio`, whose standard
//   output is the stream and whose standard error is logged once it ends.
//
// Log records use the target "velto_media::audio".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "media/audio_wasapi.hpp"
#include "media/opus_encoder.hpp"
#include "media/video.hpp"
#include "platform/child_process.hpp"
#include "platform/pipe.hpp"

namespace velto::media {

inline constexpr std::string_view audio_log_target = "velto_media::audio";
inline constexpr std::size_t audio_packet_capacity = 32;
inline constexpr std::size_t opus_max_packet_bytes = 4000;
inline constexpr std::string_view sck_program_name = "velto-sck-audio";
// How long a stop waits for the external program to end by default.
inline constexpr std::chrono::milliseconds audio_stop_limit{1000};

// One encoded 20 ms Opus frame (the fields of an AccessUnit, in its order).
struct AudioPacket {
  std::optional<std::uint64_t> stamp;  // always absent
  std::chrono::nanoseconds duration{std::chrono::milliseconds(20)};
  base::Bytes data;  // exactly what opus_encode produced
  bool keyframe = true;
  bool hold = false;  // always false
};
using AudioPacketSender = base::Sender<AudioPacket>;
using AudioPacketReceiver = base::Receiver<AudioPacket>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the pipeline reads of its environment. A variable that is not valid
// UTF-8 counts as not set.
struct AudioSettings {
  std::optional<std::string> audio;              // VELTO_AUDIO
  std::optional<std::string> sck_audio;          // VELTO_SCK_AUDIO
  std::optional<std::filesystem::path> exe_dir;  // the running program's folder
  std::optional<std::string> search_path;        // PATH

  static AudioSettings from_environment();
};

// The source text: VELTO_AUDIO as it stands, "loop" when it is not set.
std::string audio_source(const AudioSettings& settings);

// The external capture program: VELTO_SCK_AUDIO when it names a regular
// file, else the one beside the running program, else the first one along
// PATH (whose relative entries, the current folder among them, are never
// searched).
std::expected<std::filesystem::path, MediaError> find_sck_program(const AudioSettings& settings);

// A running pipeline, owned by the engine. Dropping it stops it.
class AudioPipeline {
 public:
  AudioPipeline(std::optional<platform::ChildProcess> process, std::string source, StopFlag stop,
                AudioPacketReceiver packets);
  AudioPipeline(AudioPipeline&& other) noexcept;
  AudioPipeline& operator=(AudioPipeline&& other) noexcept;
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;
  ~AudioPipeline();

  // "loop" or "sck".
  const std::string& source() const { return source_; }
  // The packets' receiving end, once; empty afterwards. It reports closed
  // once the pipeline has stopped and every queued packet has been taken.
  std::optional<AudioPacketReceiver> take_packets();

  // Raises the stop flag; for "sck" ends the external program and waits at
  // most `limit` for it, reaping it (a program that outlasts the limit is
  // reaped in the background); lets go of the packets' receiving end if it
  // was not taken. `velto-audio` ends after its current block. True when
  // nothing outlasted the limit. Blocks: not for the engine's own thread.
  bool stop(std::chrono::milliseconds limit = audio_stop_limit);

 private:
  std::optional<platform::ChildProcess> process_;
  std::string source_;
  StopFlag stop_;
  std::optional<AudioPacketReceiver> packets_;
};

// Starts the source VELTO_AUDIO chooses and the encoder thread.
// `exclude_discord` leaves Discord's sound out ("loop") or becomes the
// program argument "--exclude-discord" ("sck").
std::expected<AudioPipeline, MediaError> start_audio_pipeline(bool exclude_discord);
std::expected<AudioPipeline, MediaError> start_audio_pipeline(bool exclude_discord, const AudioSettings& settings,
                                                              const CaptureServices& services);

// The body of `velto-audio`: one packet per full block until the stop flag
// is raised, the input ends or the receiving end is gone.
void run_opus_encoder(platform::PipeEnd input, StopFlag stop, AudioPacketSender packets, OpusEncoder encoder,
                      int channels);

// Reads the external program's standard error to its end and logs it once
// as a warning "sck-audio: {}", unless it is empty, white space or not UTF-8.
void log_capture_stderr(platform::PipeEnd error_output);

}  // namespace velto::media
