/*
 * Opens loopback audio captures and runs the loop that drains them into a PCM sink. A
 * process-loopback client is activated asynchronously for a pid in exclude-tree mode; it delivers
 * fixed 48 kHz stereo 16-bit PCM and signals an event. The fallback is the default render device's
 * shared loopback at its mix format, which is polled. run_capture_loop drains packets through a
 * PcmConverter, writes a silent block after a second without data, and once a second asks
 * still_bound whether to go on. run_wasapi_capture is the body of `velto-wasapi`: it joins a
 * multithreaded COM apartment, runs the Discord-muted capture or the capture leaving out this
 * program, then drops the sink.
 */
#include "media/audio_wasapi.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "media/audio_discord.hpp"
#include "platform/linux/audio.hpp"
#include "platform/linux/startup.hpp"

namespace velto::media {

namespace {

using namespace std::chrono_literals;
namespace p = velto::platform;

// Even without an event the loop wakes this often, so the silence and binding checks keep running.
constexpr auto event_wait = 50ms;
constexpr auto poll_interval = 5ms;
constexpr auto silence_after = 1s;
constexpr auto check_every = 1s;

constexpr std::uint32_t process_loopback_stream_flags =
    p::audclnt_streamflags_loopback | p::audclnt_streamflags_eventcallback | p::audclnt_streamflags_autoconvertpcm;
static_assert(process_loopback_stream_flags == 0x80060000);

// The 48 kHz stereo 16-bit PCM a process-loopback client is asked for.
p::WaveFormat process_loopback_format() {
  // block_align and the byte rate both derive from pcm_frame_bytes, so they agree with each other.
  // cb_size 0 means no extension follows the format.
  p::WaveFormat f;
  f.format_tag = p::wave_format_pcm;
  f.channels = 2;
  f.samples_per_sec = pcm_rate;
  f.avg_bytes_per_sec = pcm_rate * pcm_frame_bytes;
  f.block_align = pcm_frame_bytes;
  f.bits_per_sample = 16;
  f.cb_size = 0;
  return f;
}

// AUDIOCLIENT_ACTIVATION_PARAMS: type, target process, loopback mode, each
// a 32-bit little-endian value.
p::PropVariantBlob activation_params(std::uint32_t pid) {
  p::PropVariantBlob value;
  for (std::uint32_t field :
       {p::audioclient_activation_type_process_loopback, pid, p::process_loopback_mode_exclude_target_process_tree}) {
    // Each field is written low byte first, so a pid of 0x1234 becomes 34 12 00 00. The blob is 12
    // bytes in all.
    for (int shift = 0; shift < 32; shift += 8) value.blob.push_back(static_cast<std::uint8_t>(field >> shift));
  }
  return value;
}

// Shared through shared_ptr by the handler and the waiting thread, so it outlives whichever of
// them finishes last.
struct CompletionState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// Agile: the system calls it on a thread of its own. It only records that
// the activation completed; the result is read by the waiting thread.
class ActivationHandler final : public p::ActivateCompletionHandler {
 public:
  explicit ActivationHandler(std::shared_ptr<CompletionState> state) : state_(std::move(state)) {}
  // `done` is set under the lock before the notify. The waiter's predicate wait therefore cannot
  // miss a completion that comes before it starts waiting.
  p::HResult activate_completed(p::ActivateAudioInterfaceOperation& /*operation*/) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->done = true;
    }
    state_->cv.notify_one();
    return p::hresult::ok;
  }

 private:
  std::shared_ptr<CompletionState> state_;
};

std::expected<void, std::string> checked(p::HResult hr) {
  if (p::succeeded(hr)) return {};
  return std::unexpected(hresult_text(hr));
}

// Gets the capture client and starts the client.
std::expected<void, std::string> start_capture(LoopbackClient& started) {
  // The capture client is fetched before start, so a started client always has one to drain.
  auto capture = started.client->get_capture_client();
  if (!capture) return std::unexpected(capture.error().message());
  started.capture = std::move(*capture);
  return checked(started.client->start());
}

}  // namespace

// Only whole parts of part_.size() bytes reach the pipe, and the rest is held for the next call.
// With a 3840-byte part, 5000 bytes write 3840 and hold 1160. A following 3000 bytes first
// complete the held part with 2680, write it, and hold the other 320.
bool PipeSink::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (held_ > 0) {
    const std::size_t taken = std::min(bytes.size(), part_.size() - held_);
    std::memcpy(part_.data() + held_, bytes.data(), taken);
    held_ += taken;
    bytes = bytes.subspan(taken);
    if (held_ < part_.size()) return true;
    // held_ is cleared before the write, so the held bytes are dropped when the write fails.
    held_ = 0;
    if (!end_.write_all(part_)) return false;
  }
  // The largest multiple of the part size, written in one call straight from the caller's span.
  const std::size_t whole = bytes.size() - bytes.size() % part_.size();
  if (whole > 0 && !end_.write_all(bytes.first(whole))) return false;
  const auto rest = bytes.subspan(whole);
  if (!rest.empty()) std::memcpy(part_.data(), rest.data(), rest.size());
  held_ = rest.size();
  return true;
}

LoopbackClient::~LoopbackClient() {
  // The capture client goes before the client it came from.
  capture.reset();
  client.reset();
}

CaptureServices CaptureServices::system() {
  CaptureServices s;
  s.com = p::linux_backend::make_com();
  s.processes = p::linux_backend::make_proc_snapshots();
  // Takes the same process-snapshot service, so both see one source of process data.
  s.audio = p::linux_backend::make_pulse_loopback_audio(s.processes, p::linux_backend::ProcessLoopback::Available);
  // The system's clock and sleep live as long as the program.
  s.clock = std::shared_ptr<const base::Clock>(&base::system_clock(), [](const base::Clock*) {});
  s.sleeper = std::shared_ptr<base::Sleeper>(&base::system_sleeper(), [](base::Sleeper*) {});
  return s;
}

std::string hresult_text(p::HResult hr) { return p::WinError::from_hresult(hr, {}).message(); }

// Blocks until the completion handler has run, then reads the outcome from the operation.
std::expected<std::unique_ptr<p::AudioClient>, std::string> activate_process_loopback(p::LoopbackAudio& audio,
                                                                                      std::uint32_t pid) {
  const auto params = activation_params(pid);
  auto state = std::make_shared<CompletionState>();
  auto handler = std::make_shared<ActivationHandler>(state);
  base::log::info(wasapi_log_target, "process-loopback activate pid={} mode=PROCESS_LOOPBACK_MODE({}) blob={}", pid,
                  p::process_loopback_mode_exclude_target_process_tree, params.blob.size());
  auto operation = audio.activate_audio_interface_async(p::virtual_audio_device_process_loopback, params, handler);
  if (!operation) return std::unexpected(fmt::format("ActivateAudioInterfaceAsync: {}", operation.error().message()));
  // A call that reports success but returns no operation is reported as a generic failure.
  if (!*operation)
    return std::unexpected(fmt::format("ActivateAudioInterfaceAsync: {}", hresult_text(p::hresult::fail)));
  {
    // The system completes every accepted activation, failed ones too.
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
  }
  // Three failures are told apart: reading the result, the activation's own HRESULT, and a null
  // client.
  auto result = (*operation)->get_activate_result();
  if (!result) return std::unexpected(result.error().message());
  if (!p::succeeded(result->activate_result)) return std::unexpected(hresult_text(result->activate_result));
  if (!result->activated) return std::unexpected("process loopback activate returned null");
  return std::move(result->activated);
}

std::expected<LoopbackClient, std::string> start_loopback_client(p::LoopbackAudio& audio,
                                                                 std::unique_ptr<p::AudioClient> client) {
  LoopbackClient started;
  started.client = std::move(client);
  // Initialize, create and attach the event, fetch the capture client, then start, in that order.
  // A failure returns early and drops the client.
  const p::HResult init =
      started.client->initialize(p::ShareMode::Shared, process_loopback_stream_flags, 0, 0, process_loopback_format());
  if (!p::succeeded(init)) return std::unexpected(fmt::format("IAudioClient::Initialize: {}", hresult_text(init)));
  auto event = audio.create_event();
  if (!event) return std::unexpected(event.error().message());
  // On a failure the event is dropped here, which closes it.
  if (auto set = checked(started.client->set_event_handle(*event)); !set) return std::unexpected(set.error());
  started.event = std::move(*event);
  if (auto ok = start_capture(started); !ok) return std::unexpected(ok.error());
  // Matches process_loopback_format, because the autoconvert flag has the system deliver that
  // format.
  started.format = CaptureFormat{pcm_rate, 2, 16, p::wave_format_pcm};
  return started;
}

std::expected<LoopbackClient, std::string> open_default_loopback(p::LoopbackAudio& audio) {
  auto enumerator = audio.create_device_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error().message());
  auto device = (*enumerator)->get_default_audio_endpoint(p::DataFlow::Render, p::DeviceRole::Multimedia);
  // When no Multimedia default exists, the Console default is tried.
  if (!device) device = (*enumerator)->get_default_audio_endpoint(p::DataFlow::Render, p::DeviceRole::Console);
  if (!device) return std::unexpected(device.error().message());
  auto client = (*device)->activate_audio_client();
  if (!client) return std::unexpected(client.error().message());
  LoopbackClient started;
  started.client = std::move(*client);
  auto mix = started.client->get_mix_format();
  if (!mix) return std::unexpected(mix.error().message());
  if (!*mix) return std::unexpected("GetMixFormat null");
  const p::WaveFormat& format = **mix;
  // The mix format is used as the device reports it, so PcmConverter has to handle its rate,
  // channels and sample type.
  started.format = CaptureFormat{format.samples_per_sec, format.channels, format.bits_per_sample, format.format_tag};
  const p::HResult init =
      started.client->initialize(p::ShareMode::Shared, p::audclnt_streamflags_loopback, 0, 0, format);
  if (!p::succeeded(init)) return std::unexpected(fmt::format("IAudioClient::Initialize: {}", hresult_text(init)));
  if (auto ok = start_capture(started); !ok) return std::unexpected(ok.error());
  base::log::info(wasapi_log_target, "wasapi loopback default {} Hz {} ch {} bit tag={}", started.format.rate,
                  started.format.channels, started.format.bits, started.format.tag);
  return started;
}

DrainOutcome drain_capture_packets(p::AudioCaptureClient& capture, PcmSink& sink, PcmConverter& converter) {
  DrainOutcome outcome;
  for (;;) {
    auto size = capture.get_next_packet_size();
    // An empty queue or an error ends the drain. The loop runs until the device has nothing
    // queued.
    if (!size || *size == 0) return outcome;
    auto buffer = capture.get_buffer();
    if (!buffer) return outcome;
    bool write_failed = false;
    // A buffer with no frames or no data pointer is released without writing anything.
    if (buffer->frames > 0 && buffer->data != nullptr) {
      // Of the flags only silence matters; a discontinuity is played through.
      const bool silent = (buffer->flags & p::audclnt_bufferflags_silent) != 0;
      write_failed = !sink.write(converter.convert(buffer->data, buffer->frames, silent));
      // Set even when the write fails, since a device did deliver data.
      outcome.wrote_data = true;
    }
    (void)capture.release_buffer(buffer->frames);
    if (write_failed) {
      outcome.pipe_closed = true;
      return outcome;
    }
  }
}

LoopEnd run_capture_loop(LoopbackClient& client, PcmSink& sink, WaitMode mode, const std::function<bool()>& still_bound,
                         const base::Clock& clock, base::Sleeper& sleeper) {
  // One zeroed encoder block, shared by all calls.
  static constexpr std::array<std::uint8_t, pcm_block_bytes> silence{};
  PcmConverter converter(client.format);
  auto last_data = clock.now();
  auto last_check = last_data;
  // Every way out of the loop stops the client first.
  const auto end = [&](LoopEnd why) {
    (void)client.client->stop();
    return why;
  };
  for (;;) {
    // Event mode waits up to 50 ms for the event. Poll mode sleeps 5 ms at the bottom of the loop
    // instead.
    if (mode == WaitMode::Event && client.event) (void)client.event->wait(event_wait);
    const DrainOutcome outcome = drain_capture_packets(*client.capture, sink, converter);
    if (outcome.pipe_closed) return end(LoopEnd::PipeClosed);
    const auto now = clock.now();
    if (outcome.wrote_data) {
      last_data = now;
    } else if (now - last_data >= silence_after) {
      // A silent device delivers nothing at all; the encoder still gets a
      // block now and then, so the viewers' decoders keep running.
      if (!sink.write(silence)) return end(LoopEnd::PipeClosed);
      last_data = now;
    }
    // An empty still_bound skips the check. last_check takes a fresh reading, so the time the
    // check itself took is not counted.
    if (still_bound && now - last_check >= check_every) {
      if (!still_bound()) return end(LoopEnd::Rebind);
      last_check = clock.now();
    }
    if (mode == WaitMode::Poll) sleeper.sleep_for(poll_interval);
  }
}

std::expected<LoopEnd, std::string> capture_leaving_out_self(const CaptureServices& services, PcmSink& sink,
                                                             const std::function<bool()>& still_bound) {
  auto& audio = *services.audio;
  // Excluding this program's own tree keeps its own sound out of the capture.
  auto client = activate_process_loopback(audio, services.processes->current_process_id());
  if (client) {
    base::log::info(wasapi_log_target, "wasapi process-loopback exclude self (all outputs)");
    auto started = start_loopback_client(audio, std::move(*client));
    if (!started) return std::unexpected(started.error());
    return run_capture_loop(*started, sink, WaitMode::Event, still_bound, *services.clock, *services.sleeper);
  }
  base::log::warn(wasapi_log_target, "exclude self failed ({})", client.error());
  base::log::warn(wasapi_log_target, "process loopback unavailable; default render device");
  auto opened = open_default_loopback(audio);
  if (!opened) return std::unexpected(opened.error());
  // The fallback has no event, so it polls.
  return run_capture_loop(*opened, sink, WaitMode::Poll, still_bound, *services.clock, *services.sleeper);
}

void run_wasapi_capture(const CaptureServices& services, std::unique_ptr<PcmSink> sink, bool exclude_discord) {
  const auto result = [&]() -> std::expected<void, std::string> {
    // The thread stays in the apartment until it ends.
    if (auto joined = checked(services.com->co_initialize_ex(p::coinit_multithreaded)); !joined) return joined;
    if (exclude_discord) return run_discord_muted_capture(services, *sink);
    auto ended = capture_leaving_out_self(services, *sink, {});
    if (!ended) return std::unexpected(ended.error());
    return {};
  }();
  // The sink is dropped before logging, so `velto-audio` sees end of input as soon as the capture
  // ends.
  sink.reset();
  if (!result) base::log::warn(wasapi_log_target, "wasapi loopback: {}", result.error());
}

}  // namespace velto::media
