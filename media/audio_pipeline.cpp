/*
 * Starts the audio pipeline. It picks a PCM source from the settings, starts that source, then
 * starts `velto-audio`, which turns the stream into Opus packets on a bounded channel. For "sck",
 * a child program is spawned; its standard output is the PCM input and its standard error is
 * drained by a detached logging thread. For "loop", a detached capture thread writes into an
 * anonymous pipe. The returned AudioPipeline owns the child, the shared stop flag and the
 * receiving end. Because every thread is detached, shutdown relies on the stop flag, on closed
 * pipes and on a dropped receiver, never on a join.
 */
#include "media/audio_pipeline.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "platform/process.hpp"

namespace velto::media {

namespace {

namespace fs = std::filesystem;
namespace p = velto::platform;

constexpr std::string_view sample_format = "s16le";
// The encoder's frame size is the block's sample count divided by this.
constexpr int pcm_channel_count = 2;

// An unset variable and one that is not valid UTF-8 both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The error_code overload turns a missing path or a refused lookup into false instead of an
// exception.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

MediaError message(std::string text) { return MediaError::message(std::move(text)); }

}  // namespace

// PATH is kept without a UTF-8 check, unlike the two VELTO variables. exe_dir stays empty when the
// running program's path cannot be read.
AudioSettings AudioSettings::from_environment() {
  AudioSettings s;
  s.audio = utf8_env("VELTO_AUDIO");
  s.sck_audio = utf8_env("VELTO_SCK_AUDIO");
  if (auto exe = p::system_process()->exe_path()) s.exe_dir = exe->parent_path();
  if (const char* path = std::getenv("PATH")) s.search_path = path;
  return s;
}

// An empty VELTO_AUDIO stays empty and matches neither source, so start_audio_pipeline rejects it.
std::string audio_source(const AudioSettings& settings) { return settings.audio.value_or("loop"); }

std::expected<fs::path, MediaError> find_sck_program(const AudioSettings& settings) {
  if (settings.sck_audio && !settings.sck_audio->empty()) {
    std::error_code ec;
    // The child is started by an absolute path.
    const fs::path named = fs::absolute(*settings.sck_audio, ec);
    // A relative VELTO_SCK_AUDIO is resolved against the current folder. When it does not name a
    // regular file, the search goes on rather than failing.
    if (!ec && names_regular_file(named)) return named;
  }
  if (settings.exe_dir) {
    const fs::path beside = *settings.exe_dir / sck_program_name;
    if (names_regular_file(beside)) return beside;
  }
  if (settings.search_path) {
    if (auto found = p::find_in_search_path(sck_program_name, *settings.search_path)) return *found;
  }
  return std::unexpected(message("velto-sck-audio missing (rebuild the Mac app)"));
}

AudioPipeline::AudioPipeline(std::optional<p::ChildProcess> process, std::string source, StopFlag stop,
                             AudioPacketReceiver packets)
    : process_(std::move(process)), source_(std::move(source)), stop_(std::move(stop)), packets_(std::move(packets)) {}

// exchange leaves the moved-from object with no process and no receiver, and its stop_ is null
// after the move. Its destructor's stop() therefore touches nothing of this pipeline.
AudioPipeline::AudioPipeline(AudioPipeline&& other) noexcept
    : process_(std::exchange(other.process_, std::nullopt)),
      source_(std::move(other.source_)),
      stop_(std::move(other.stop_)),
      packets_(std::exchange(other.packets_, std::nullopt)) {}

AudioPipeline& AudioPipeline::operator=(AudioPipeline&& other) noexcept {
  if (this != &other) {
    // The pipeline's own work is stopped before the other's is taken over. A self-move does
    // nothing.
    stop();
    process_ = std::exchange(other.process_, std::nullopt);
    source_ = std::move(other.source_);
    stop_ = std::move(other.stop_);
    packets_ = std::exchange(other.packets_, std::nullopt);
  }
  return *this;
}

// Uses the default limit, so destroying a pipeline may block for up to audio_stop_limit.
AudioPipeline::~AudioPipeline() { stop(); }

std::optional<AudioPacketReceiver> AudioPipeline::take_packets() { return std::exchange(packets_, std::nullopt); }

bool AudioPipeline::stop(std::chrono::milliseconds limit) {
  // `velto-audio` reads the flag only between blocks. stop_ is null after a move, so nothing is
  // raised then.
  if (stop_) stop_->store(true);
  bool within_limit = true;
  if (process_) {
    // A failure to end it shows in the wait; neither is fatal.
    (void)process_->terminate();
    auto status = process_->wait_for(limit);
    // A failed wait and a wait that reports no exit both count as outlasting the limit.
    if (!status || !*status) {
      within_limit = false;
      base::log::warn(audio_log_target, "sck-audio still running after {} ms; it is reaped when it ends",
                      limit.count());
    }
    // Dropping the ChildProcess leaves any further reaping to it.
    process_.reset();
  }
  // With the receiver gone, the encoder's next send fails and `velto-audio` returns.
  packets_.reset();
  return within_limit;
}

std::expected<AudioPipeline, MediaError> start_audio_pipeline(bool exclude_discord) {
  return start_audio_pipeline(exclude_discord, AudioSettings::from_environment(), CaptureServices::system());
}

std::expected<AudioPipeline, MediaError> start_audio_pipeline(bool exclude_discord, const AudioSettings& settings,
                                                              const CaptureServices& services) {
  std::string source = audio_source(settings);
  // The channel exists before any source starts, so each failure path below drops both ends with
  // the rest.
  auto [sender, receiver] = base::make_channel<AudioPacket>(audio_packet_capacity);

  std::optional<p::ChildProcess> process;
  p::PipeEnd input;
  if (source == "sck") {
    auto program = find_sck_program(settings);
    if (!program) return std::unexpected(program.error());
    std::vector<std::string> args;
    if (exclude_discord) args.emplace_back("--exclude-discord");
    p::ChildOptions options;
    // Standard error is piped as well as standard output, and is drained by its own thread so that
    // it never fills.
    options.input = p::Stdio::Null;
    options.output = p::Stdio::Pipe;
    options.error = p::Stdio::Pipe;
    auto child = p::ChildProcess::spawn(*program, args, options);
    if (!child) return std::unexpected(MediaError::io(child.error()));
    process.emplace(std::move(*child));
    // From here on every failure drops `process`, which ends and reaps the
    // program rather than leave it running without a reader.
    input = process->take_stdout();
    if (!input) return std::unexpected(message("sck-audio stdout"));
    if (p::PipeEnd errors = process->take_stderr()) {
      // Without the reader the program's diagnostics go unlogged; the sound still flows.
      auto reader = base::spawn_thread(
          "velto-sck-log", [errors = std::move(errors)]() mutable { log_capture_stderr(std::move(errors)); });
      // The logging thread ends by itself once the program's standard error reaches its end.
      if (reader) reader->detach();
    }
  } else if (source == "loop") {
    auto pipe = p::create_pipe();
    if (!pipe) return std::unexpected(message(fmt::format("wasapi loopback: {}", pipe.error().message())));
    // The capture thread owns the write end through the sink. When it drops the sink,
    // `velto-audio` reads end of input.
    auto capture = base::spawn_thread(
        "velto-wasapi",
        [services, sink = std::make_unique<PipeSink>(std::move(pipe->write)), exclude_discord]() mutable {
          run_wasapi_capture(services, std::move(sink), exclude_discord);
        });
    if (!capture) return std::unexpected(message(fmt::format("wasapi loopback: {}", capture.error())));
    capture->detach();
    input = std::move(pipe->read);
  } else {
    // Any other VELTO_AUDIO value is rejected before a thread starts.
    return std::unexpected(message(fmt::format(
        "no in-process audio source for {}={} (the ffmpeg capture branch is gone)", sample_format, source)));
  }

  // A failure below closes the input: the capture thread ends at its next
  // write, the program is ended with `process`.
  auto encoder = OpusEncoder::create(OpusSettings{});
  if (!encoder) return std::unexpected(encoder.error());

  // Shared by the AudioPipeline and the worker. Raising it ends the worker after its current
  // block.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto worker = base::spawn_thread("velto-audio", [input = std::move(input), stop, sender = std::move(sender),
                                                   encoder = std::move(*encoder)]() mutable {
    run_opus_encoder(std::move(input), std::move(stop), std::move(sender), std::move(encoder), pcm_channel_count);
  });
  if (!worker) return std::unexpected(message(worker.error().message()));
  worker->detach();

  if (source == "sck") {
    base::log::info(audio_log_target, "audio pipeline s16le=sck exclude_discord={} (in-process opus)", exclude_discord);
  } else {
    base::log::info(audio_log_target, "audio pipeline s16le=loop (in-process opus)");
  }
  return AudioPipeline(std::move(process), std::move(source), std::move(stop), std::move(receiver));
}

void run_opus_encoder(p::PipeEnd input, StopFlag stop, AudioPacketSender packets, OpusEncoder encoder, int channels) {
  // With 3840-byte blocks there are 1920 samples. Over 2 channels that is a frame size of 960,
  // which is 20 ms at 48000 Hz.
  std::vector<std::uint8_t> block(pcm_block_bytes);
  std::vector<std::int16_t> samples(pcm_block_bytes / 2);
  std::vector<std::uint8_t> out(opus_max_packet_bytes);
  const int frame_size = static_cast<int>(samples.size()) / channels;
  // The flag is checked only between blocks, so a read that blocks delays the stop until data
  // arrives or the pipe closes.
  while (!stop->load()) {
    auto got = input.read_full(block);
    if (!got) {
      // A broken pipe is the ordinary end of the input and is not logged.
      if (got.error() != std::errc::broken_pipe)
        base::log::warn(audio_log_target, "audio pcm read: {}", got.error().message());
      return;
    }
    // The end of the input; a part block makes no packet.
    if (*got < block.size()) return;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Little-endian bytes 0x34, 0x12 give 0x1234. Casting through uint16 keeps the sign bit, so
      // 0xFF, 0xFF becomes -1.
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[2 * i] | (block[2 * i + 1] << 8)));
    }
    // `out` holds opus_max_packet_bytes, and only the returned length is copied into the packet.
    auto length = encoder.encode(samples, frame_size, out);
    if (!length) {
      base::log::warn(audio_log_target, "opus encode: {}", length.error());
      return;
    }
    AudioPacket packet;
    packet.data = base::Bytes::copy_of(std::span<const std::uint8_t>(out.data(), *length));
    // The send waits while 32 packets are queued and fails once the receiving end is gone.
    if (!packets.send(std::move(packet))) return;
  }
}

// What is kept of the capture program's error output: far more than the
// log line shows of it.
constexpr std::size_t kCaptureStderrKept = 64 * 1024;

void log_capture_stderr(p::PipeEnd error_output) {
  std::string text;
  std::vector<std::uint8_t> chunk(4096);
  for (;;) {
    auto got = error_output.read(chunk);
    // A read error and end of file both end the draining.
    if (!got || *got == 0) break;
    // Read to the end, so that the program never blocks on a full pipe,
    // but keep only what a log line takes (and one byte to tell a cut).
    const std::size_t room = kCaptureStderrKept + 1 - std::min(text.size(), kCaptureStderrKept + 1);
    text.append(reinterpret_cast<const char*>(chunk.data()), std::min<std::size_t>(*got, room));
  }
  error_output.close();
  // A cut never splits the last character.
  text.resize(base::clip(text, kCaptureStderrKept).kept.size());
  if (!base::is_valid_utf8(text)) return;
  const std::string_view trimmed = base::trim_white_space(text);
  // clip with its default limit shortens the text further for a single log line.
  if (!trimmed.empty()) base::log::warn(audio_log_target, "sck-audio: {}", base::clip(trimmed));
}

}  // namespace velto::media
