/*
 * Implements a synchronous H.264 encoder transform over one software library, plus the activate
 * object that creates it. The output type must be set first (H.264, frame size, optional profile),
 * then an input type of the library's raw subtype with the same size. Any type change closes the
 * engine. The engine opens lazily on the next process_input, from the types and from the codec-API
 * values held in settings_. Each input yields at most one pending encoded picture, and
 * process_output must collect it before more input is accepted. Rate and GOP changes reach a
 * running engine; other settings wait until it is opened again.
 */
#include "platform/linux/h264_transform.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/mf_memory.hpp"

namespace velto::platform::linux_backend {

namespace {

std::unexpected<WinError> fail(HResult hr) { return std::unexpected(mf_error(hr)); }

// The codec properties as set; unset ones take the library's defaults.
struct CodecSettings {
  // When unset, engine_config falls back to the output type's average bitrate, then to 4,000,000.
  std::optional<std::uint32_t> mean_bitrate;
  std::optional<std::uint32_t> max_bitrate;
  std::optional<std::uint32_t> gop;
  std::optional<bool> cabac;
  // Kept within 0 to 100 by set_value.
  std::uint32_t quality_vs_speed = 50;
  std::uint32_t threads = 0;
};

// One encoded picture waiting for process_output, with the input sample's time and duration, which
// are left empty when the sample had none.
struct PendingOutput {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> duration;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class H264Transform final : public Transform, public CodecApi, public std::enable_shared_from_this<H264Transform> {
 public:
  // Only a reference is kept, so the library object must outlive the transform.
  explicit H264Transform(const H264Library& library) : library_(library) {
    attributes_ = std::make_shared<MemoryAttributes>();
    // Not Direct3D aware: its input is system memory only.
    attributes_->set_uint32(MfKey::SaD3d11Aware, 0);
  }

  std::expected<std::shared_ptr<MfAttributes>, WinError> get_attributes() override { return attributes_; }
  std::expected<std::shared_ptr<CodecApi>, WinError> query_codec_api() override {
    // The aliasing constructor shares ownership with the transform, so the CodecApi pointer keeps
    // it alive. This requires the transform to be owned by a shared_ptr, which make_h264_transform
    // ensures.
    return std::shared_ptr<CodecApi>(shared_from_this(), static_cast<CodecApi*>(this));
  }
  std::expected<std::shared_ptr<MediaEventGenerator>, WinError> query_event_generator() override {
    return fail(hresult::no_interface);
  }

  std::expected<MftStreamIds, WinError> get_stream_ids(std::uint32_t, std::uint32_t) override {
    return fail(hresult::not_implemented);
  }

  std::expected<std::shared_ptr<MfMediaType>, WinError> get_input_available_type(std::uint32_t stream,
                                                                                 std::uint32_t index) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    // The input type offered depends on the output's frame size, so nothing is offered before an
    // output type is set.
    if (!output_type_) return fail(mf_e::transform_type_not_set);
    if (index > 0) return fail(mf_e::no_more_types);
    auto type = std::make_shared<MemoryMediaType>();
    type->set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo);
    type->set_guid(MfKey::MtSubtype, library_.input_subtype);
    // The output type always has a valid frame size once set, so the fallback 0 is not reached.
    type->set_uint64(MfKey::MtFrameSize, output_type_->get_uint64(MfKey::MtFrameSize).value_or(0));
    if (auto rate = output_type_->get_uint64(MfKey::MtFrameRate)) type->set_uint64(MfKey::MtFrameRate, *rate);
    type->set_uint32(MfKey::MtInterlaceMode, mf_video_interlace_progressive);
    return type;
  }

  std::expected<std::shared_ptr<MfMediaType>, WinError> get_output_available_type(std::uint32_t stream,
                                                                                  std::uint32_t index) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    if (index > 0) return fail(mf_e::no_more_types);
    // A clone is returned, so the caller's edits never reach the stored type.
    if (output_type_) return output_type_->clone();
    auto type = std::make_shared<MemoryMediaType>();
    type->set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo);
    type->set_guid(MfKey::MtSubtype, MfGuid::VideoFormatH264);
    return type;
  }

  std::expected<void, WinError> set_output_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                                std::uint32_t) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    if (!type) {
      clear_types();
      return {};
    }
    // A missing major type or subtype falls back to a value that does not match, so it is refused.
    if (type->get_guid(MfKey::MtMajorType).value_or(MfGuid::VideoFormatNv12) != MfGuid::MediaTypeVideo ||
        type->get_guid(MfKey::MtSubtype).value_or(MfGuid::VideoFormatNv12) != MfGuid::VideoFormatH264) {
      return fail(mf_e::invalid_media_type);
    }
    const auto size = frame_size(*type);
    if (!size) return fail(mf_e::invalid_media_type);
    // A missing profile takes the library's first (default) one; a profile the library does not
    // list is refused.
    const auto profile = type->get_uint32(MfKey::MtMpeg2Profile).value_or(library_.profiles.front());
    if (std::ranges::find(library_.profiles, profile) == library_.profiles.end()) {
      return fail(mf_e::invalid_media_type);
    }
    // Only the keys copy_type knows are kept. The chosen profile is written explicitly so the
    // current type reports it even when the caller left it out.
    auto copy = std::make_shared<MemoryMediaType>();
    copy_type(*type, *copy);
    copy->set_uint32(MfKey::MtMpeg2Profile, profile);
    output_type_ = std::move(copy);
    profile_ = profile;
    size_ = *size;
    // A new output type asks for a new input type of its size.
    if (input_type_ &&
        (frame_size(*input_type_)->width != size_.width || frame_size(*input_type_)->height != size_.height)) {
      input_type_.reset();
    }
    // Every accepted output type, even an identical one, drops the engine and any pending picture.
    close_engine();
    return {};
  }

  std::expected<void, WinError> set_input_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                               std::uint32_t) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    if (!type) {
      // Clearing the input type keeps the output type.
      input_type_.reset();
      close_engine();
      return {};
    }
    if (!output_type_) return fail(mf_e::transform_type_not_set);
    if (type->get_guid(MfKey::MtMajorType).value_or(MfGuid::VideoFormatH264) != MfGuid::MediaTypeVideo ||
        type->get_guid(MfKey::MtSubtype).value_or(MfGuid::VideoFormatH264) != library_.input_subtype) {
      return fail(mf_e::invalid_media_type);
    }
    const auto size = frame_size(*type);
    // The size must equal the output's exactly; for example, a 1280x720 input is refused under a
    // 1920x1080 output.
    if (!size || size->width != size_.width || size->height != size_.height) return fail(mf_e::invalid_media_type);
    auto copy = std::make_shared<MemoryMediaType>();
    copy_type(*type, *copy);
    input_type_ = std::move(copy);
    close_engine();
    return {};
  }

  std::expected<std::shared_ptr<MfMediaType>, WinError> get_output_current_type(std::uint32_t stream) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    if (!output_type_) return fail(mf_e::transform_type_not_set);
    return output_type_->clone();
  }

  std::expected<MftOutputStreamInfo, WinError> get_output_stream_info(std::uint32_t stream) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    if (!output_type_ || !input_type_) return fail(mf_e::transform_type_not_set);
    // A rate-controlled picture stays well below its raw size.
    return MftOutputStreamInfo{mft_output_stream::whole_samples | mft_output_stream::single_sample_per_buffer,
                               raw_size(), 0};
  }

  std::expected<void, WinError> process_message(MftMessage message, MftMessageParam) override {
    switch (message) {
      // A flush drops only the waiting picture; the engine and its stream state stay open.
      case MftMessage::CommandFlush: pending_.reset(); return {};
      case MftMessage::SetD3dManager: return fail(hresult::not_implemented);
      // Zero latency: no picture is ever held back, so a drain has nothing to give.
      case MftMessage::CommandDrain:
      case MftMessage::NotifyBeginStreaming:
      case MftMessage::NotifyEndStreaming:
      case MftMessage::NotifyEndOfStream:
      case MftMessage::NotifyStartOfStream: return {};
    }
    // Reached only for message values outside the enumerators handled above.
    return {};
  }

  std::expected<void, WinError> process_input(std::uint32_t stream, std::shared_ptr<MfSample> sample,
                                              std::uint32_t) override {
    if (stream != 0) return fail(mf_e::invalid_stream_number);
    if (!sample) return fail(hresult::pointer);
    if (!output_type_ || !input_type_) return fail(mf_e::transform_type_not_set);
    // Only one picture is held at a time; the previous one must be collected first.
    if (pending_) return fail(mf_e::not_accepting);
    auto buffer = sample->convert_to_contiguous_buffer();
    if (!buffer) return std::unexpected(buffer.error());
    // Buffers backed by a surface are refused; only system memory is encoded.
    if ((*buffer)->dxgi_texture()) return fail(mf_e::unsupported_d3d_type);
    if (!engine_) {
      // If opening fails, engine_ stays null and the next input tries again. running_config_
      // records what the engine was opened with, for apply_live_settings to compare against.
      auto opened = library_.open(engine_config());
      if (!opened) return std::unexpected(opened.error());
      engine_ = std::move(*opened);
      running_config_ = engine_config();
    } else if (auto changed = apply_live_settings(); !changed) {
      return std::unexpected(changed.error());
    }

    // An IDR is requested when ForceKeyFrame was set since the last input or the sample is marked
    // as a clean point; the flag is cleared as it is read.
    const bool force =
        std::exchange(force_key_frame_, false) || sample->get_uint32(MfKey::SampleCleanPoint).value_or(0) != 0;
    const auto time = sample->get_sample_time();
    auto locked = (*buffer)->lock();
    if (!locked) return std::unexpected(locked.error());
    // The result stays invalid_arg unless the buffer holds at least raw_size bytes; only that many
    // are passed, so for 640x480 the engine sees exactly 460,800 bytes.
    std::expected<std::optional<H264EngineOutput>, WinError> encoded = fail(hresult::invalid_arg);
    if (locked->data != nullptr && locked->current_length >= raw_size()) {
      encoded = engine_->encode(std::span<const std::uint8_t>(locked->data, raw_size()), force, time.value_or(0));
    }
    (*buffer)->unlock();
    if (!encoded) return std::unexpected(encoded.error());
    // The library may give nothing for a picture; then nothing is pending and process_output
    // answers need-more-input.
    if (*encoded) {
      pending_ =
          PendingOutput{std::move((*encoded)->bytes), (*encoded)->keyframe, time ? std::optional(*time) : std::nullopt,
                        sample->get_sample_duration() ? std::optional(*sample->get_sample_duration()) : std::nullopt};
    }
    return {};
  }

  std::expected<std::uint32_t, WinError> process_output(std::uint32_t,
                                                        std::span<MftOutputDataBuffer> buffers) override {
    // Only a single output buffer, for stream 0, is accepted.
    if (buffers.size() != 1) return fail(hresult::invalid_arg);
    auto& out = buffers.front();
    if (out.stream_id != 0) return fail(mf_e::invalid_stream_number);
    if (!output_type_ || !input_type_) return fail(mf_e::transform_type_not_set);
    if (!pending_) return fail(mf_e::transform_need_more_input);
    // The caller supplies the output sample; the transform never allocates one.
    if (!out.sample) return fail(hresult::pointer);
    auto buffer = out.sample->convert_to_contiguous_buffer();
    if (!buffer) return std::unexpected(buffer.error());
    auto locked = (*buffer)->lock();
    if (!locked) return std::unexpected(locked.error());
    // The output stays for a caller that comes back with a larger buffer.
    if (locked->max_length < pending_->bytes.size()) {
      (*buffer)->unlock();
      return fail(mf_e::buffer_too_small);
    }
    if (!pending_->bytes.empty()) std::memcpy(locked->data, pending_->bytes.data(), pending_->bytes.size());
    (*buffer)->unlock();
    (*buffer)->set_current_length(static_cast<std::uint32_t>(pending_->bytes.size()));
    if (pending_->time) out.sample->set_sample_time(*pending_->time);
    if (pending_->duration) out.sample->set_sample_duration(*pending_->duration);
    // Set either way: callers reuse one output sample for every picture.
    out.sample->set_uint32(MfKey::SampleCleanPoint, pending_->keyframe ? 1 : 0);
    // No status flags are reported; the returned 0 likewise carries no flags.
    out.status = 0;
    pending_.reset();
    return 0u;
  }

  // ICodecAPI
  std::expected<void, WinError> set_value(CodecApiProperty property, const Variant& value) override {
    // Numeric properties require a UI4 variant; on/off properties go through truthy() and take any
    // type.
    const bool is_ui4 = value.type == Variant::Type::UI4;
    switch (property) {
      case CodecApiProperty::AVLowLatencyMode:
      case CodecApiProperty::AVEncCommonLowLatency:
      case CodecApiProperty::AVEncCommonRealTime:
        // Always low latency; switching it off is not offered.
        if (!value.truthy()) return fail(hresult::invalid_arg);
        return {};
      case CodecApiProperty::AVEncCommonRateControlMode:
        // Constant rate is the only mode, so it is accepted without being stored, and any other
        // mode is refused.
        if (!is_ui4 || value.value != rate_control_cbr) return fail(hresult::invalid_arg);
        return {};
      case CodecApiProperty::AVEncCommonQualityVsSpeed:
        if (!is_ui4 || value.value > 100) return fail(hresult::invalid_arg);
        settings_.quality_vs_speed = value.value;
        return {};
      case CodecApiProperty::AVEncCommonMeanBitRate:
        // A zero mean bitrate is refused. A zero maximum is accepted, and engine_config raises it
        // to the bitrate.
        if (!is_ui4 || value.value == 0) return fail(hresult::invalid_arg);
        settings_.mean_bitrate = value.value;
        return {};
      case CodecApiProperty::AVEncCommonMaxBitRate:
        if (!is_ui4) return fail(hresult::invalid_arg);
        settings_.max_bitrate = value.value;
        return {};
      case CodecApiProperty::AVEncMPVGOPSize:
        if (!is_ui4) return fail(hresult::invalid_arg);
        // A GOP of 0 leaves the key-frame interval to the library.
        settings_.gop = value.value;
        return {};
      case CodecApiProperty::AVEncMPVDefaultBPictureCount:
        // Zero latency: no B-frames.
        if (!is_ui4 || value.value != 0) return fail(hresult::invalid_arg);
        return {};
      case CodecApiProperty::AVEncH264CABACEnable:
        // Turning CABAC off is always accepted; turning it on is refused for a library without it.
        if (value.truthy() && !library_.cabac) return fail(hresult::invalid_arg);
        settings_.cabac = value.truthy();
        return {};
      case CodecApiProperty::AVEncVideoForceKeyFrame:
        // A false value does not cancel an earlier request.
        if (value.truthy()) force_key_frame_ = true;
        return {};
      case CodecApiProperty::AVEncNumWorkerThreads:
        if (!is_ui4) return fail(hresult::invalid_arg);
        settings_.threads = value.value;
        return {};
    }
    // Reached by property values outside the enumerators handled above.
    return fail(hresult::not_implemented);
  }

 private:
  static std::optional<FrameSize> frame_size(const MfMediaType& type) {
    const auto packed = type.get_uint64(MfKey::MtFrameSize);
    if (!packed) return std::nullopt;
    // Media Foundation packs width in the high 32 bits and height in the low ones, so 1920x1080 is
    // (1920 << 32) | 1080.
    const FrameSize size{high_uint32(*packed), low_uint32(*packed)};
    // 4:2:0 needs even sides; the raw size must fit a 32-bit buffer length.
    if (size.width == 0 || size.height == 0 || size.width % 2 || size.height % 2 || size.width > 16384 ||
        size.height > 16384) {
      return std::nullopt;
    }
    return size;
  }

  // Only these seven keys are carried over; any other attribute of the caller's type is dropped.
  static void copy_type(const MfMediaType& from, MemoryMediaType& to) {
    for (const auto key : {MfKey::MtMajorType, MfKey::MtSubtype}) {
      if (auto v = from.get_guid(key)) to.set_guid(key, *v);
    }
    for (const auto key : {MfKey::MtAvgBitrate, MfKey::MtInterlaceMode, MfKey::MtMpeg2Profile}) {
      if (auto v = from.get_uint32(key)) to.set_uint32(key, *v);
    }
    for (const auto key : {MfKey::MtFrameSize, MfKey::MtFrameRate}) {
      if (auto v = from.get_uint64(key)) to.set_uint64(key, *v);
    }
  }

  // 4:2:0 means a full luma plane plus two quarter-size chroma planes, width*height*3/2; even
  // sides make the halving exact, so 1920x1080 gives 3,110,400.
  std::uint32_t raw_size() const { return size_.width * size_.height / 2 * 3; }

  H264EngineConfig engine_config() const {
    H264EngineConfig c;
    c.width = size_.width;
    c.height = size_.height;
    const auto rate = output_type_->get_uint64(MfKey::MtFrameRate).value_or(0);
    // The rate packs its numerator high and its denominator low; if either is 0, the default 30/1
    // is kept.
    if (high_uint32(rate) != 0 && low_uint32(rate) != 0) {
      c.fps_num = high_uint32(rate);
      c.fps_den = low_uint32(rate);
    }
    c.profile = profile_;
    // The codec property wins over the type's average, as on Windows.
    constexpr std::uint32_t default_bitrate = 4'000'000;
    // The order is the codec property, then the type's average bitrate, then the default; a zero
    // from the type also ends at 4,000,000.
    c.bitrate =
        settings_.mean_bitrate.value_or(output_type_->get_uint32(MfKey::MtAvgBitrate).value_or(default_bitrate));
    if (c.bitrate == 0) c.bitrate = default_bitrate;
    // The maximum is never below the mean: a mean of 5,000,000 with a maximum of 3,000,000 gives
    // 5,000,000, and an unset maximum equals the mean.
    c.max_bitrate = std::max(settings_.max_bitrate.value_or(c.bitrate), c.bitrate);
    c.gop = settings_.gop.value_or(0);
    // CABAC needs library support and a profile other than baseline. An unset setting follows the
    // profile, so Main turns it on, while baseline keeps it off even if it was set.
    c.cabac =
        library_.cabac && settings_.cabac.value_or(profile_ != h264_profile_base) && profile_ != h264_profile_base;
    c.quality_vs_speed = settings_.quality_vs_speed;
    c.threads = settings_.threads;
    return c;
  }

  // Rate and key-frame interval changes reach a running encoder.
  std::expected<void, WinError> apply_live_settings() {
    const auto wanted = engine_config();
    // Only bitrate, maximum and GOP are compared, since only these reach a running engine.
    if (wanted.bitrate == running_config_.bitrate && wanted.max_bitrate == running_config_.max_bitrate &&
        wanted.gop == running_config_.gop) {
      return {};
    }
    if (auto done = engine_->reconfigure(wanted); !done) return done;
    // Updated only on success, so a failed change is tried again on the next input.
    running_config_ = wanted;
    return {};
  }

  void close_engine() {
    engine_.reset();
    // Dropping the pending picture too means output from an old configuration is never delivered.
    pending_.reset();
  }
  void clear_types() {
    output_type_.reset();
    input_type_.reset();
    close_engine();
  }

  const H264Library& library_;
  std::shared_ptr<MemoryAttributes> attributes_;
  std::shared_ptr<MemoryMediaType> output_type_;
  std::shared_ptr<MemoryMediaType> input_type_;
  // Valid only while output_type_ is set.
  FrameSize size_;
  std::uint32_t profile_ = 0;
  CodecSettings settings_;
  std::unique_ptr<H264Engine> engine_;
  // The configuration the open engine currently has, compared against engine_config() on each
  // input.
  H264EngineConfig running_config_;
  std::optional<PendingOutput> pending_;
  bool force_key_frame_ = false;
};

class H264Activate final : public TransformActivate {
 public:
  explicit H264Activate(const H264Library& library) : library_(library) {}
  std::expected<std::shared_ptr<Transform>, WinError> activate_object() override {
    // Each call makes a new, independent transform.
    return make_h264_transform(library_);
  }

 private:
  const H264Library& library_;
};

}  // namespace

std::shared_ptr<Transform> make_h264_transform(const H264Library& library) {
  return std::make_shared<H264Transform>(library);
}

std::shared_ptr<TransformActivate> make_h264_activate(const H264Library& library) {
  return std::make_shared<H264Activate>(library);
}

}  // namespace velto::platform::linux_backend
