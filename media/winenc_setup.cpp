// The Media Foundation encoder thread: encoder set-up, the start-up
// report, then the capture and encode loop.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "media/encoder_flag.hpp"
#include "media/media_startup.hpp"
#include "media/winenc.hpp"
#include "media/winenc_loop.hpp"
#include "media/winenc_settings.hpp"

namespace velto::media {

using platform::MfGuid;
using platform::MfKey;

namespace {

// Every enumeration flag, hardware included; the sort-and-filter flag has Media Foundation order
// and filter the list it returns.
constexpr std::uint32_t enum_flags_all = platform::mft_enum_flag::syncmft | platform::mft_enum_flag::asyncmft |
                                         platform::mft_enum_flag::hardware | platform::mft_enum_flag::sortandfilter;
// The same set with the hardware bit cleared, so only software encoders, synchronous or
// asynchronous, are listed.
constexpr std::uint32_t enum_flags_software = enum_flags_all & ~platform::mft_enum_flag::hardware;

// Builds the error text as "call: error", for example "MFCreateMediaType(out): " followed by the
// formatted WinError.
MediaError call_failed(std::string_view call, const platform::WinError& error) {
  return MediaError::message(fmt::format("{}: {}", call, error));
}

// The first activation object of the list that activates.
std::shared_ptr<platform::Transform> first_activated(
    const std::vector<std::shared_ptr<platform::TransformActivate>>& activates) {
  // Activations are tried in list order; one that fails is skipped without a report, so a broken
  // entry does not hide later ones. An empty list gives null.
  for (const auto& activate : activates) {
    if (auto transform = activate->activate_object()) return *transform;
  }
  return nullptr;
}

// Searches in this order: with hardware asked and an adapter LUID known, the encoders enumerated
// for that adapter; then all encoders followed by software ones only, or software only without
// hardware. The first one that activates wins. A failed attribute creation or enumeration just
// moves on to the next step.
std::shared_ptr<platform::Transform> find_encoder(platform::EncoderTransforms& mf, MfGuid subtype, bool hardware,
                                                  std::optional<platform::AdapterLuid> luid) {
  const platform::MftTypeInfo output{MfGuid::MediaTypeVideo, subtype};
  if (hardware && luid) {
    // First the encoders of the adapter the pictures are made on.
    if (auto attributes = mf.create_attributes(1);
        attributes && (*attributes)->set_uint64(MfKey::EnumAdapterLuid, *luid)) {
      if (auto found = mf.mft_enum2(MfGuid::CategoryVideoEncoder, enum_flags_all, std::nullopt, output, *attributes)) {
        if (auto transform = first_activated(*found)) return transform;
      }
    }
  }
  // With hardware there are two passes, all flags and then software flags, so the second pass may
  // retry software entries already tried.
  const auto flag_list = hardware ? std::vector{enum_flags_all, enum_flags_software} : std::vector{enum_flags_software};
  for (const auto flags : flag_list) {
    if (auto found = mf.mft_enum_ex(MfGuid::CategoryVideoEncoder, flags, std::nullopt, output)) {
      if (auto transform = first_activated(*found)) return transform;
    }
  }
  return nullptr;
}

// Frame size and frame rate are each packed from two 32-bit halves into one 64-bit value; 60 fps
// becomes the rate 60/1. The picture is always progressive, and the setters' results are not
// checked.
void set_picture_format(platform::MfMediaType& type, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  type.set_uint64(MfKey::MtFrameSize, platform::pack_uint64(width, height));
  type.set_uint64(MfKey::MtFrameRate, platform::pack_uint64(fps, 1));
  type.set_uint32(MfKey::MtInterlaceMode, platform::mf_video_interlace_progressive);
}

// Only creating the type and setting its major type and subtype are hard failures; bitrate, size,
// rate and interlace are set unchecked. set_up_win_mf_encoder calls this before set_input_type.
std::expected<void, MediaError> set_output_type(platform::EncoderTransforms& mf, platform::Transform& transform,
                                                std::uint32_t stream, MfGuid subtype, const WinMfSettings& in) {
  auto type = mf.create_media_type();
  if (!type) return std::unexpected(call_failed("MFCreateMediaType(out)", type.error()));
  if (auto set = (*type)->set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo); !set) {
    return std::unexpected(call_failed("SetGUID(MajorType)", set.error()));
  }
  if (auto set = (*type)->set_guid(MfKey::MtSubtype, subtype); !set) {
    return std::unexpected(call_failed("SetGUID(Subtype)", set.error()));
  }
  (*type)->set_uint32(MfKey::MtAvgBitrate, bits_per_second(in.start_bitrate));
  set_picture_format(**type, in.width, in.height, in.fps);
  std::expected<void, platform::WinError> accepted;
  // AV1 gets one attempt with no profile. H.264 tries Main first and, when the encoder refuses it,
  // the same type with Baseline; the error reported is that of the last attempt.
  if (in.codec == VideoCodec::Av1) {
    accepted = transform.set_output_type(stream, *type, 0);
  } else {
    (*type)->set_uint32(MfKey::MtMpeg2Profile, platform::h264_profile_main);
    accepted = transform.set_output_type(stream, *type, 0);
    if (!accepted) {
      (*type)->set_uint32(MfKey::MtMpeg2Profile, platform::h264_profile_base);
      accepted = transform.set_output_type(stream, *type, 0);
    }
  }
  if (!accepted) return std::unexpected(call_failed("IMFTransform::SetOutputType", accepted.error()));
  return {};
}

// The sources the encode loop reads: the duplication capturer, which may be null, an optional GDI
// capturer, and the mode text sent in the start-up report.
struct Capture {
  std::unique_ptr<DuplicationCapturer> capturer;
  std::optional<GdiCapturer> gdi;
  std::string mode;
};

}  // namespace

// Order of set-up: MF start-up, encoder search, the async unlock, the device manager binding,
// stream ids, codec properties, output type, input type, properties again, output buffer, AV1
// sequence header, then the start-of-stream messages. An error return drops the partly built
// encoder.
std::expected<WinMfEncoder, MediaError> set_up_win_mf_encoder(const WinMfSettings& in, const WinMfServices& services,
                                                              const DuplicationCapturer* capturer) {
  platform::EncoderTransforms& mf = *services.transforms;
  // The zero-copy road needs the capture device's manager.
  std::shared_ptr<platform::DxgiDeviceManager> manager;
  // The manager is taken only when dxgi is asked for and a duplication capturer exists; otherwise
  // it stays null and zero_copy ends up false.
  if (in.dxgi && capturer) manager = capturer->device_manager();

  if (!mf_startup_once(*services.timers, *services.com, *services.mf_runtime)) {
    return std::unexpected(MediaError::message("MFStartup failed"));
  }
  const MfGuid subtype = in.codec == VideoCodec::Av1 ? MfGuid::VideoFormatAv1 : MfGuid::VideoFormatH264;
  // Without a capturer there is no adapter LUID, and find_encoder skips its per-adapter pass.
  const auto luid = capturer ? capturer->adapter_luid() : std::nullopt;
  auto transform = find_encoder(mf, subtype, in.hardware, luid);
  if (!transform) return std::unexpected(MediaError::message("no matching MediaFoundation video encoder MFT found"));

  WinMfEncoder encoder(services.transforms, *services.clock, *services.processor);
  encoder.width = in.width;
  encoder.height = in.height;
  encoder.fps = in.fps;
  // Any codec other than AV1 is handled as H.264, matching the subtype chosen above.
  encoder.codec = in.codec == VideoCodec::Av1 ? VideoCodec::Av1 : VideoCodec::H264;
  // When the query fails, codec_api stays empty and apply_codec_settings receives null, which does
  // nothing.
  if (auto codec_api = transform->query_codec_api()) encoder.codec_api = *codec_api;

  // D3D11 awareness defaults to the hardware request; an encoder that reports the aware attribute
  // overrides it either way.
  bool d3d11_aware = in.hardware;
  if (auto attributes = transform->get_attributes()) {
    // An asynchronous transform is unlocked before use. If its event generator query fails, events
    // stays empty while is_async is still true.
    if ((*attributes)->get_uint32(MfKey::TransformAsync).value_or(0) != 0) {
      (*attributes)->set_uint32(MfKey::TransformAsyncUnlock, 1);
      encoder.is_async = true;
      if (auto events = transform->query_event_generator()) encoder.events = *events;
    }
    if (auto aware = (*attributes)->get_uint32(MfKey::SaD3d11Aware)) d3d11_aware = *aware != 0;
  }

  // Becomes true only when the SetD3dManager message succeeds; the manager travels as the
  // message's pointer parameter.
  bool manager_bound = false;
  if (manager && d3d11_aware &&
      transform->process_message(platform::MftMessage::SetD3dManager, platform::MftMessageParam{0, manager})) {
    base::log::info(winenc_log_target, "WinMfEncoder: bound IMFDXGIDeviceManager (Zero-Copy D3D11 VRAM path active)");
    manager_bound = true;
  }

  // An empty id list gives stream 0; a failed call leaves the encoder's stream fields unchanged.
  if (auto ids = transform->get_stream_ids(1, 1)) {
    encoder.input_stream = ids->inputs.empty() ? 0 : ids->inputs.front();
    encoder.output_stream = ids->outputs.empty() ? 0 : ids->outputs.front();
  }

  // Some encoders take their properties only before the types, some only after.
  apply_codec_settings(encoder.codec_api.get(), in.start_bitrate, in.gop, in.fps);
  // A refused output type ends set-up; the properties applied above are dropped along with the
  // transform.
  if (auto set = set_output_type(mf, *transform, encoder.output_stream, subtype, in); !set) {
    return std::unexpected(set.error());
  }
  // The result is true when the accepted input is IYUV or I420 rather than NV12.
  auto planar = set_input_type(mf, *transform, encoder.input_stream, in.width, in.height, in.fps);
  if (!planar) return std::unexpected(planar.error());
  encoder.planar_input = *planar;
  apply_codec_settings(encoder.codec_api.get(), in.start_bitrate, in.gop, in.fps);

  // The output buffer is at least one byte per pixel, computed in 32 bits: 1920 × 1080 gives
  // 2073600 when the stream asks for less.
  const std::uint32_t picture = in.width * in.height;
  if (auto info = transform->get_output_stream_info(encoder.output_stream)) {
    encoder.output_buffer_size = std::max(info->size, picture);
    // When the transform provides or can provide its own output samples, no sample is allocated
    // here.
    encoder.transform_provides_samples = (info->flags & (platform::mft_output_stream::provides_samples |
                                                         platform::mft_output_stream::can_provide_samples)) != 0;
  } else {
    encoder.output_buffer_size = picture;
  }
  // A failed sample or buffer creation is not an error; output_sample and output_buffer then stay
  // empty.
  if (!encoder.transform_provides_samples) {
    if (auto sample = mf.create_sample()) {
      if (auto made = create_output_sample(mf, encoder.output_buffer_size, std::move(*sample))) {
        encoder.output_sample = std::move(made->first);
        encoder.output_buffer = std::move(made->second);
      }
    }
  }

  // Only for AV1 is the sequence header copied from the current output type, and only when it is
  // present and not empty.
  if (encoder.codec == VideoCodec::Av1) {
    if (auto type = transform->get_output_current_type(encoder.output_stream)) {
      const auto size = (*type)->get_blob_size(MfKey::MtMpegSequenceHeader);
      if (size && *size > 0) {
        if (auto header = (*type)->get_blob(MfKey::MtMpegSequenceHeader)) encoder.sequence_header = std::move(*header);
      }
    }
  }

  // Flushes, then announces the start of streaming and of the stream; each message's result is
  // ignored.
  for (const auto message : {platform::MftMessage::CommandFlush, platform::MftMessage::NotifyBeginStreaming,
                             platform::MftMessage::NotifyStartOfStream}) {
    transform->process_message(message, {});
  }
  // Zero copy needs both a bound manager and NV12 input; planar input turns it off even with a
  // bound manager.
  encoder.zero_copy = manager_bound && !encoder.planar_input;
  // The transform is moved in last, after every use of the local pointer.
  encoder.transform = std::move(transform);
  return encoder;
}

// Tries NV12, then IYUV, then I420. For each, it walks the offered input types by index until the
// query fails and sets the first one with that subtype after writing size, rate and progressive
// mode. When no offer is accepted, it falls back to a new NV12 type, whose refusal is the error.
std::expected<bool, MediaError> set_input_type(platform::EncoderTransforms& mf, platform::Transform& transform,
                                               std::uint32_t stream, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps) {
  for (const auto preferred : {MfGuid::VideoFormatNv12, MfGuid::VideoFormatIyuv, MfGuid::VideoFormatI420}) {
    for (std::uint32_t i = 0;; ++i) {
      auto offered = transform.get_input_available_type(stream, i);
      if (!offered) break;
      // A type without a subtype compares as the video major type, which matches none of the
      // preferred subtypes, so it is skipped.
      if ((*offered)->get_guid(MfKey::MtSubtype).value_or(MfGuid::MediaTypeVideo) != preferred) continue;
      set_picture_format(**offered, width, height, fps);
      // A refused offer is not an error; the walk goes on with the next index.
      if (transform.set_input_type(stream, *offered, 0)) return preferred != MfGuid::VideoFormatNv12;
    }
  }
  auto type = mf.create_media_type();
  if (!type) return std::unexpected(call_failed("MFCreateMediaType(in)", type.error()));
  (*type)->set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo);
  (*type)->set_guid(MfKey::MtSubtype, MfGuid::VideoFormatNv12);
  set_picture_format(**type, width, height, fps);
  if (auto set = transform.set_input_type(stream, *type, 0); !set) {
    return std::unexpected(call_failed("IMFTransform::SetInputType(NV12)", set.error()));
  }
  return false;
}

// Thread body: registers the stop flag, raises the timer resolution, joins COM's multithreaded
// apartment, starts MF, builds the capture, sets up the encoder, reports the start-up once, runs
// the loop, then tears down. done is set on both exits, after the capture and the encoder are
// dropped.
void run_win_mf_encoder(WinMfThreadInputs in, WinMfServices services) {
  const WinMfSettings& settings = in.settings;
  const SharedFlag done = register_encoder_flag(in.stop);
  raise_timer_resolution_once(*services.timers);
  // The CoInitializeEx result is ignored.
  services.com->co_initialize_ex(platform::coinit_multithreaded);
  mf_startup_once(*services.timers, *services.com, *services.mf_runtime);

  Capture capture;
  {
    CapturerStart started = services.capturers(settings.target, settings.width, settings.height, settings.fps);
    capture.capturer = std::move(started.capturer);
    capture.mode = std::move(started.mode);
  }
  // The GDI capturer is made only when both services exist; a failed creation leaves it empty.
  if (services.gdi && services.monitors) {
    if (auto gdi = GdiCapturer::create(services.gdi, services.monitors, settings.width, settings.height)) {
      capture.gdi.emplace(std::move(*gdi));
    }
  }

  // The capturer may be null here; set-up then runs without an adapter LUID or device manager.
  auto encoder = set_up_win_mf_encoder(settings, services, capture.capturer.get());
  if (!encoder) {
    in.init_report.send(std::unexpected(encoder.error()));
    // The capture is dropped before done is set, so anyone watching done sees the capturers
    // already released.
    capture = Capture{};
    done->store(true);
    return;
  }
  // A starter that stopped waiting has set `stop` first: the loop ends at once.
  in.init_report.send(EncoderStarted{capture.mode, encoder->zero_copy});

  const LoopEnd end = run_capture_encode_loop(in, *encoder, capture.capturer, capture.gdi, services);
  // Only these two ends clear the unit sender, under its mutex; any other end leaves it as it is.
  if (end == LoopEnd::Stopped || end == LoopEnd::EncodeError) {
    // Without a sender left the pacer drains what it holds and ends.
    std::lock_guard lock(in.unit_sender->mutex);
    in.unit_sender->value.reset();
  }
  { auto finished = std::move(*encoder); }
  capture = Capture{};
  done->store(true);
}

// Failing to spawn the thread is an error carrying the spawn error's text. Inside the thread, the
// report, status and unit sender are copied before the inputs move into the body, so they outlive
// its unwinding.
std::expected<base::JoinHandle, MediaError> spawn_win_mf_encoder(WinMfThreadInputs inputs, WinMfServices services) {
  auto thread =
      base::spawn_thread("velto-win-mf", [inputs = std::move(inputs), services = std::move(services)]() mutable {
        // Kept apart from the body, whose unwinding drops its own: an
        // exception is reported as the thread's start-up failure or, once
        // running, as its status with the end of its units.
        auto report = inputs.init_report;
        const SharedStatus status = inputs.status;
        const SharedUnitSender units = inputs.unit_sender;
        // A failure value comes back only when the guarded body did not run to its end.
        const auto failure = base::run_guarded([&] { run_win_mf_encoder(std::move(inputs), std::move(services)); });
        if (!failure) return;
        // Lost when the start-up was already reported: nobody reads it then.
        (void)report.try_send(std::unexpected(MediaError::message(fmt::format("win mf thread: {}", *failure))));
        {
          // The failure becomes the status under its mutex, then the unit sender is cleared under
          // its own mutex, in that order.
          std::lock_guard lock(status->mutex);
          status->value = *failure;
        }
        std::lock_guard lock(units->mutex);
        units->value.reset();
      });
  if (!thread) return std::unexpected(MediaError::message(fmt::format("win mf thread spawn: {}", thread.error())));
  return base::JoinHandle(std::move(*thread));
}

}  // namespace velto::media
