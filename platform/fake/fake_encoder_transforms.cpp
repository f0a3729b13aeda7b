/*
 * Fakes the Media Foundation encoder surface: enumeration, object factories, and transforms that
 * take samples and hand back canned or scripted encoded pictures. FakeEncoderTransforms owns one
 * CallScript, reached through an Observer that every fake object shares, so each call the code
 * under test makes can be recorded or failed in order. add_transform turns a FakeTransformSpec
 * into a registration whose activation object returns that same FakeTransform, and the enumeration
 * calls match against those registrations. A FakeTransform needs its output type before its input
 * type; each accepted input may queue a ready picture, and ProcessOutput takes scripted steps
 * first, then ready pictures. In async mode, need-input events and input credits pace
 * ProcessInput, and a thread-local quiet flag hides the fakes' own inner calls from the script.
 */
#include "platform/fake/fake_encoder_transforms.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velto::platform::fake {

namespace {

// Set while a fake works on objects itself: those calls are neither
// recorded nor failed, so scripts see only what the code under test does.
thread_local bool quiet = false;

// Sets quiet for its lifetime and restores the value it found, so nested scopes keep quiet set
// until the outermost one ends.
class Quiet {
 public:
  Quiet() : was_(std::exchange(quiet, true)) {}
  ~Quiet() { quiet = was_; }
  // Copying is deleted so each saved value is restored by exactly one destructor.
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  bool was_;
};

// std::unexpected converts to any std::expected with a WinError error, so this one helper serves
// every return type below.
std::unexpected<WinError> fail(HResult hr) { return std::unexpected(mf_error(hr)); }

// Renders a variant for call texts: booleans as "VT_BOOL true" or "VT_BOOL false", any other type
// by its number, e.g. 5 gives "VT_UI4 5".
std::string shown(const Variant& v) {
  if (v.type == Variant::Type::Bool) return v.value ? "VT_BOOL true" : "VT_BOOL false";
  return fmt::format("VT_UI4 {}", v.value);
}

// An absent type filter shows as NULL; otherwise the major type and subtype names are joined by a
// slash.
std::string shown(const std::optional<MftTypeInfo>& t) {
  if (!t) return "NULL";
  return fmt::format("{}/{}", name(t->major_type), name(t->subtype));
}

// A copy of a media type made by one of the fakes' factories.
std::shared_ptr<MemoryMediaType> copy_of(const MfMediaType& type, std::shared_ptr<MfCallObserver> observer) {
  // The observer given here goes to the copy; set_output_type and set_input_type pass nullptr for
  // the copies they keep.
  auto copy = std::make_shared<MemoryMediaType>(std::move(observer));
  // Only attributes held in memory are copied; a type of any other class yields an empty copy.
  if (const auto* memory = dynamic_cast<const MemoryAttributes*>(&type)) copy->copy_all_from(*memory);
  return copy;
}

// Stands for a buffer wrapping a GPU texture: it keeps the texture and reports the contiguous
// length configured when the factory made it.
class FakeSurfaceBuffer final : public MfMediaBuffer {
 public:
  FakeSurfaceBuffer(std::shared_ptr<D3d11Texture2D> texture, std::optional<std::uint32_t> contiguous,
                    std::shared_ptr<MfCallObserver> observer)
      : texture_(std::move(texture)), contiguous_(contiguous), observer_(std::move(observer)) {}

  // The picture stays on the GPU: there is no memory to lock.
  std::expected<LockedBuffer, WinError> lock() override { return fail(hresult::not_implemented); }
  std::expected<void, WinError> unlock() override { return fail(hresult::not_implemented); }
  // Starts at zero and changes only through set_current_length.
  std::expected<std::uint32_t, WinError> get_current_length() const override { return length_; }
  std::expected<void, WinError> set_current_length(std::uint32_t length) override {
    // The call goes to the script unless a fake is writing quietly; a planned failure leaves the
    // stored length as it was.
    if (auto e = detail::observe(quiet ? nullptr : observer_.get(), "IMFMediaBuffer::SetCurrentLength",
                                 [&] { return fmt::format("IMFMediaBuffer::SetCurrentLength({})", length); })) {
      return std::unexpected(*e);
    }
    length_ = length;
    return {};
  }
  // With no configured contiguous length the maximum is the current length, e.g. 0 on a fresh
  // buffer.
  std::expected<std::uint32_t, WinError> get_max_length() const override { return contiguous_.value_or(length_); }
  std::expected<std::uint32_t, WinError> get_contiguous_length_2d() const override {
    // Without a configured length the 2D length query fails with no_interface.
    if (!contiguous_) return fail(hresult::no_interface);
    return *contiguous_;
  }
  std::shared_ptr<D3d11Texture2D> dxgi_texture() const override { return texture_; }

 private:
  std::shared_ptr<D3d11Texture2D> texture_;
  std::optional<std::uint32_t> contiguous_;
  std::shared_ptr<MfCallObserver> observer_;
  std::uint32_t length_ = 0;
};

// Activation object for one registration; it creates nothing and hands back the transform given at
// construction.
class FakeActivate final : public TransformActivate {
 public:
  FakeActivate(std::shared_ptr<FakeTransform> transform, std::shared_ptr<MfCallObserver> observer)
      : transform_(std::move(transform)), observer_(std::move(observer)) {}
  std::expected<std::shared_ptr<Transform>, WinError> activate_object() override {
    // Recorded through the shared observer directly, so even quiet scopes do not hide it; a
    // planned failure returns that error instead of the transform.
    if (auto e = detail::observe(observer_.get(), "IMFActivate::ActivateObject", [&] {
          return fmt::format("IMFActivate::ActivateObject({})", transform_->spec().name);
        })) {
      return std::unexpected(*e);
    }
    // Every successful activation returns the same shared transform, so its state and queues carry
    // over between activations.
    return transform_;
  }

 private:
  std::shared_ptr<FakeTransform> transform_;
  std::shared_ptr<MfCallObserver> observer_;
};

}  // namespace

// Forwards SetValue to the owning transform; the reference stays valid because query_codec_api
// hands it out only through a pointer sharing the owner's lifetime.
class FakeTransform::Codec final : public CodecApi {
 public:
  explicit Codec(FakeTransform& owner) : owner_(owner) {}
  std::expected<void, WinError> set_value(CodecApiProperty property, const Variant& value) override {
    return owner_.codec_set_value(property, value);
  }

 private:
  FakeTransform& owner_;
};

// Forwards GetEvent to the owning transform's event queue, with the same lifetime tie as Codec.
class FakeTransform::Events final : public MediaEventGenerator {
 public:
  explicit Events(FakeTransform& owner) : owner_(owner) {}
  std::expected<std::shared_ptr<MfMediaEvent>, WinError> get_event(std::uint32_t flags) override {
    return owner_.next_event(flags);
  }

 private:
  FakeTransform& owner_;
};

FakeTransform::FakeTransform(FakeTransformSpec spec, std::shared_ptr<MfCallObserver> observer)
    : spec_(std::move(spec)),
      observer_(std::move(observer)),
      attributes_(std::make_shared<MemoryAttributes>(observer_)),
      codec_(std::make_shared<Codec>(*this)),
      events_(std::make_shared<Events>(*this)) {
  // Setting the initial attributes is quiet, so scripts do not see calls the code under test never
  // made.
  Quiet q;
  // An explicit async_attribute wins; otherwise an async spec gets 1 and a sync one none. E.g.
  // async true with async_attribute 0 stores 0.
  const auto async_value = spec_.async_attribute ? spec_.async_attribute
                           : spec_.async         ? std::optional(1u)
                                                 : std::nullopt;
  if (async_value) attributes_->set_uint32(MfKey::TransformAsync, *async_value);
  if (spec_.d3d11_aware) attributes_->set_uint32(MfKey::SaD3d11Aware, *spec_.d3d11_aware);
}

// Every transform call passes through here first; a returned error means the script planned a
// failure and the call must stop before changing state.
std::optional<WinError> FakeTransform::enter(std::string_view call, const std::function<std::string()>& text) const {
  return detail::observe(quiet ? nullptr : observer_.get(), call, text);
}

void FakeTransform::queue_output(FakeOutput output, std::size_t times) {
  // Zero repeats adds nothing; otherwise the step joins the back of the queue and process_output
  // uses it times times, or always for CallScript::forever.
  if (times == 0) return;
  std::lock_guard lock(mutex_);
  scripted_.emplace_back(std::move(output), times);
}

void FakeTransform::push_event(std::uint32_t type) {
  std::lock_guard lock(mutex_);
  event_queue_.push_back(type);
  // A need-input event also grants one input credit, so an async transform accepts one more
  // ProcessInput.
  if (type == media_event::transform_need_input) ++input_requests_;
}

std::size_t FakeTransform::pending_events() const {
  std::lock_guard lock(mutex_);
  return event_queue_.size();
}

std::vector<FakeInput> FakeTransform::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<std::pair<CodecApiProperty, Variant>> FakeTransform::codec_values() const {
  std::lock_guard lock(mutex_);
  return codec_values_;
}

std::shared_ptr<MemoryMediaType> FakeTransform::output_type() const {
  std::lock_guard lock(mutex_);
  return output_type_;
}

std::shared_ptr<MemoryMediaType> FakeTransform::input_type() const {
  std::lock_guard lock(mutex_);
  return input_type_;
}

std::shared_ptr<DxgiDeviceManager> FakeTransform::d3d_manager() const {
  std::lock_guard lock(mutex_);
  return d3d_manager_;
}

std::vector<MftMessage> FakeTransform::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t FakeTransform::ready_outputs() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

// Without stream ids only stream 0 is valid; with them the stream must be listed for its
// direction, e.g. outputs {1} rejects output stream 0.
bool FakeTransform::streams_ok(std::uint32_t stream, bool input) const {
  if (!spec_.stream_ids) return stream == 0;
  const auto& ids = input ? spec_.stream_ids->inputs : spec_.stream_ids->outputs;
  return std::ranges::find(ids, stream) != ids.end();
}

std::expected<std::shared_ptr<MfAttributes>, WinError> FakeTransform::get_attributes() {
  if (auto e = enter("IMFTransform::GetAttributes", [] { return std::string("IMFTransform::GetAttributes()"); })) {
    return std::unexpected(*e);
  }
  // The call is recorded before the spec check, so a transform without attributes still shows
  // GetAttributes in the script.
  if (!spec_.attributes) return fail(hresult::not_implemented);
  return std::shared_ptr<MfAttributes>(attributes_);
}

std::expected<std::shared_ptr<CodecApi>, WinError> FakeTransform::query_codec_api() {
  if (auto e = enter("IMFTransform::QueryInterface",
                     [] { return std::string("IMFTransform::QueryInterface(ICodecAPI)"); })) {
    return std::unexpected(*e);
  }
  if (!spec_.codec_api) return fail(hresult::no_interface);
  // Aliasing pointer: it points at the Codec but owns the transform, so the Codec's back reference
  // cannot outlive its owner.
  return std::shared_ptr<CodecApi>(shared_from_this(), codec_.get());
}

std::expected<std::shared_ptr<MediaEventGenerator>, WinError> FakeTransform::query_event_generator() {
  if (auto e = enter("IMFTransform::QueryInterface",
                     [] { return std::string("IMFTransform::QueryInterface(IMFMediaEventGenerator)"); })) {
    return std::unexpected(*e);
  }
  // Both async and event_generator are needed; a sync transform never offers events even if
  // event_generator is set.
  if (!spec_.async || !spec_.event_generator) return fail(hresult::no_interface);
  return std::shared_ptr<MediaEventGenerator>(shared_from_this(), events_.get());
}

std::expected<MftStreamIds, WinError> FakeTransform::get_stream_ids(std::uint32_t input_room,
                                                                    std::uint32_t output_room) {
  if (auto e = enter("IMFTransform::GetStreamIDs",
                     [&] { return fmt::format("IMFTransform::GetStreamIDs({}, {})", input_room, output_room); })) {
    return std::unexpected(*e);
  }
  if (!spec_.stream_ids) return fail(hresult::not_implemented);
  return *spec_.stream_ids;
}

std::expected<std::shared_ptr<MfMediaType>, WinError> FakeTransform::get_input_available_type(std::uint32_t stream,
                                                                                              std::uint32_t index) {
  if (auto e = enter("IMFTransform::GetInputAvailableType",
                     [&] { return fmt::format("IMFTransform::GetInputAvailableType({}, {})", stream, index); })) {
    return std::unexpected(*e);
  }
  // Checks run in order stream, output type, index, so a bad stream wins over a missing output
  // type.
  std::lock_guard lock(mutex_);
  if (!streams_ok(stream, true)) return fail(mf_e::invalid_stream_number);
  if (!output_type_) return fail(mf_e::transform_type_not_set);
  // The index walks spec input_subtypes, e.g. with two subtypes index 2 gives no_more_types and
  // ends the caller's loop.
  if (index >= spec_.input_subtypes.size()) return fail(mf_e::no_more_types);
  MemoryMediaType offered;
  {
    // The offer is built quietly, then copied with the observer so only the caller's own reads and
    // writes on it are recorded.
    Quiet q;
    offered.set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo);
    offered.set_guid(MfKey::MtSubtype, spec_.input_subtypes[index]);
  }
  return copy_of(offered, observer_);
}

std::expected<std::shared_ptr<MfMediaType>, WinError> FakeTransform::get_output_available_type(std::uint32_t stream,
                                                                                               std::uint32_t index) {
  if (auto e = enter("IMFTransform::GetOutputAvailableType",
                     [&] { return fmt::format("IMFTransform::GetOutputAvailableType({}, {})", stream, index); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (!streams_ok(stream, false)) return fail(mf_e::invalid_stream_number);
  // Each transform offers exactly one output type, at index 0.
  if (index > 0) return fail(mf_e::no_more_types);
  Quiet q;
  // Starting from the stored output type echoes what the caller already set, then major type,
  // subtype and any sequence header are forced over it.
  auto type = output_type_ ? copy_of(*output_type_, observer_) : std::make_shared<MemoryMediaType>(observer_);
  type->set_guid(MfKey::MtMajorType, MfGuid::MediaTypeVideo);
  type->set_guid(MfKey::MtSubtype, spec_.output_subtype);
  if (!spec_.sequence_header.empty()) type->set_blob(MfKey::MtMpegSequenceHeader, spec_.sequence_header);
  return std::shared_ptr<MfMediaType>(std::move(type));
}

std::expected<void, WinError> FakeTransform::set_output_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                                             std::uint32_t flags) {
  // The profile and subtype are read quietly before the call is recorded, so the script text can
  // show them without the reads appearing as calls.
  std::optional<std::uint32_t> profile;
  std::optional<MfGuid> subtype;
  if (type) {
    Quiet q;
    if (auto p = type->get_uint32(MfKey::MtMpeg2Profile)) profile = *p;
    if (auto s = type->get_guid(MfKey::MtSubtype)) subtype = *s;
  }
  if (auto e = enter("IMFTransform::SetOutputType", [&] {
        return fmt::format("IMFTransform::SetOutputType({}, {}, profile {}, {})", stream,
                           subtype ? name(*subtype) : "none", profile ? fmt::format("{}", *profile) : "none", flags);
      })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (!streams_ok(stream, false)) return fail(mf_e::invalid_stream_number);
  // A null type clears the output type and always succeeds once the stream is valid.
  if (!type) {
    output_type_.reset();
    return {};
  }
  // A type without a subtype compares unequal to the spec's subtype and is refused.
  if (subtype != spec_.output_subtype) return fail(mf_e::invalid_media_type);
  // An empty profiles list accepts any profile; otherwise the type must carry one of the listed
  // profiles, e.g. list {66} refuses a type with no profile.
  if (!spec_.profiles.empty() && (!profile || std::ranges::find(spec_.profiles, *profile) == spec_.profiles.end())) {
    return fail(mf_e::invalid_media_type);
  }
  Quiet q;
  // The stored copy gets the sequence header so later current-type queries return it.
  output_type_ = copy_of(*type, nullptr);
  if (!spec_.sequence_header.empty()) output_type_->set_blob(MfKey::MtMpegSequenceHeader, spec_.sequence_header);
  return {};
}

std::expected<void, WinError> FakeTransform::set_input_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                                            std::uint32_t flags) {
  std::optional<MfGuid> subtype;
  if (type) {
    Quiet q;
    if (auto s = type->get_guid(MfKey::MtSubtype)) subtype = *s;
  }
  if (auto e = enter("IMFTransform::SetInputType", [&] {
        return fmt::format("IMFTransform::SetInputType({}, {}, {})", stream, subtype ? name(*subtype) : "none", flags);
      })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (!streams_ok(stream, true)) return fail(mf_e::invalid_stream_number);
  if (!type) {
    input_type_.reset();
    return {};
  }
  // An input type can only be set once an output type is set, as the offer of input types also
  // requires.
  if (!output_type_) return fail(mf_e::transform_type_not_set);
  if (!subtype || std::ranges::find(spec_.input_subtypes, *subtype) == spec_.input_subtypes.end()) {
    return fail(mf_e::invalid_media_type);
  }
  Quiet q;
  input_type_ = copy_of(*type, nullptr);
  return {};
}

std::expected<std::shared_ptr<MfMediaType>, WinError> FakeTransform::get_output_current_type(std::uint32_t stream) {
  if (auto e = enter("IMFTransform::GetOutputCurrentType",
                     [&] { return fmt::format("IMFTransform::GetOutputCurrentType({})", stream); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (!streams_ok(stream, false)) return fail(mf_e::invalid_stream_number);
  if (!output_type_) return fail(mf_e::transform_type_not_set);
  Quiet q;
  // A fresh copy each time, so a caller editing the result cannot change the stored type.
  return std::shared_ptr<MfMediaType>(copy_of(*output_type_, observer_));
}

std::expected<MftOutputStreamInfo, WinError> FakeTransform::get_output_stream_info(std::uint32_t stream) {
  if (auto e = enter("IMFTransform::GetOutputStreamInfo",
                     [&] { return fmt::format("IMFTransform::GetOutputStreamInfo({})", stream); })) {
    return std::unexpected(*e);
  }
  if (!streams_ok(stream, false)) return fail(mf_e::invalid_stream_number);
  return spec_.stream_info;
}

std::expected<void, WinError> FakeTransform::process_message(MftMessage message, MftMessageParam param) {
  if (auto e = enter("IMFTransform::ProcessMessage", [&] {
        if (message == MftMessage::SetD3dManager) {
          return fmt::format("IMFTransform::ProcessMessage({}, {})", name(message),
                             param.d3d_manager ? "manager" : "NULL");
        }
        return fmt::format("IMFTransform::ProcessMessage({}, {})", name(message), param.value);
      })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Every message is recorded, including a SetD3dManager that then fails.
  messages_.push_back(message);
  switch (message) {
    case MftMessage::SetD3dManager:
      if (!spec_.binds_d3d_manager) return fail(hresult::not_implemented);
      d3d_manager_ = param.d3d_manager;
      return {};
    // Flush drops ready pictures only; scripted steps, queued events and input credits remain.
    case MftMessage::CommandFlush: ready_.clear(); return {};
    case MftMessage::NotifyStartOfStream:
      // In async auto-event mode the stream start raises the first need-input event and its
      // credit.
      if (spec_.async && spec_.auto_events) {
        event_queue_.push_back(media_event::transform_need_input);
        ++input_requests_;
      }
      return {};
    default: return {};
  }
}

std::vector<std::uint8_t> FakeTransform::canned_picture(bool key) {
  // Cycles through 16 to 215 with pictures_, e.g. picture 0 gives 16 and picture 200 gives 16
  // again, which tells successive pictures apart.
  const auto n = static_cast<std::uint8_t>(16 + pictures_ % 200);  // never a zero byte: no false start codes
  if (spec_.output_subtype == MfGuid::VideoFormatAv1) {
    // A temporal delimiter and one frame OBU (with size field); no sequence header.
    if (key) return {0x12, 0x00, 0x32, 0x02, 0x10, n};
    return {0x12, 0x00, 0x32, 0x02, 0x30, n};
  }
  if (!key) return {0, 0, 0, 1, 0x41, 0x9A, n};
  // A missing output type or profile counts as not baseline; the profile reads as 0 when absent.
  const bool baseline =
      output_type_ && output_type_->get_uint32(MfKey::MtMpeg2Profile).value_or(0) == h264_profile_base;
  std::vector<std::uint8_t> out = {0,
                                   0,
                                   0,
                                   1,
                                   0x67,
                                   static_cast<std::uint8_t>(baseline ? 0x42 : 0x4D),
                                   static_cast<std::uint8_t>(baseline ? 0x00 : 0x40),
                                   0x1F,
                                   0xE9};
  for (const std::uint8_t b : {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84}) out.push_back(b);
  out.push_back(n);
  return out;
}

std::expected<void, WinError> FakeTransform::process_input(std::uint32_t stream, std::shared_ptr<MfSample> sample,
                                                           std::uint32_t flags) {
  if (auto e = enter("IMFTransform::ProcessInput",
                     [&] { return fmt::format("IMFTransform::ProcessInput({}, {})", stream, flags); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Checks run in order: stream, sample, both types, acceptance.
  if (!streams_ok(stream, true)) return fail(mf_e::invalid_stream_number);
  if (!sample) return fail(hresult::pointer);
  if (!output_type_ || !input_type_) return fail(mf_e::transform_type_not_set);
  // Async transforms need an unused input credit; sync ones refuse while a picture awaits
  // ProcessOutput. E.g. sync with auto_output: a second input before ProcessOutput gets
  // not_accepting.
  if (spec_.async ? input_requests_ == 0 : !ready_.empty()) return fail(mf_e::not_accepting);

  Quiet q;
  FakeInput input;
  // Time and duration are copied only when the sample has them.
  input.time = sample->get_sample_time() ? std::optional(*sample->get_sample_time()) : std::nullopt;
  input.duration = sample->get_sample_duration() ? std::optional(*sample->get_sample_duration()) : std::nullopt;
  input.clean_point = sample->get_uint32(MfKey::SampleCleanPoint).value_or(0) != 0;
  // Only the first buffer is looked at; a texture buffer gives the texture, a memory buffer its
  // bytes, and any other buffer neither.
  if (sample->buffer_count() > 0) {
    auto buffer = sample->get_buffer_by_index(0);
    if (buffer && (*buffer)->dxgi_texture()) {
      // This refusal comes before the credit is spent, so the input can be retried with another
      // buffer.
      if (!spec_.accepts_textures) return fail(mf_e::unsupported_d3d_type);
      input.texture = (*buffer)->dxgi_texture();
    } else if (buffer) {
      if (const auto* memory = dynamic_cast<const MemoryBuffer*>(buffer->get())) {
        input.bytes.assign(memory->bytes().begin(), memory->bytes().end());
      }
    }
  }
  if (spec_.async) --input_requests_;
  // The forced-key flag is one-shot and is cleared by each accepted input, even one already key
  // from a clean point.
  const bool forced = std::exchange(force_key_, false);
  // The first picture is always key, e.g. an input without a clean point at pictures_ 0 is still
  // key.
  const bool key = pictures_ == 0 || input.clean_point || forced;
  // Without auto_output an input yields no ready picture, and only scripted steps produce output.
  if (spec_.auto_output) {
    ready_.push_back(Ready{canned_picture(key), key, input.time, input.duration});
    if (spec_.async && spec_.auto_events) event_queue_.push_back(media_event::transform_have_output);
  }
  // Counts each accepted input, which also moves the canned picture's last byte.
  ++pictures_;
  inputs_.push_back(std::move(input));
  return {};
}

std::expected<void, WinError> FakeTransform::write_output(MftOutputDataBuffer& out,
                                                          const std::vector<std::uint8_t>& bytes, bool key,
                                                          std::optional<std::int64_t> time,
                                                          std::optional<std::int64_t> duration) {
  Quiet q;
  // Either provides_samples or can_provide_samples lets the fake allocate the sample itself.
  const bool provides =
      (spec_.stream_info.flags & (mft_output_stream::provides_samples | mft_output_stream::can_provide_samples)) != 0;
  // Without a caller sample and without those flags the call fails with pointer; the allocated
  // buffer holds exactly bytes.size() bytes.
  if (!out.sample) {
    if (!provides) return fail(hresult::pointer);
    out.sample = std::make_shared<MemorySample>(observer_);
    out.sample->add_buffer(std::make_shared<MemoryBuffer>(static_cast<std::uint32_t>(bytes.size()), observer_));
  }
  auto buffer = out.sample->convert_to_contiguous_buffer();
  if (!buffer) return std::unexpected(buffer.error());
  auto locked = (*buffer)->lock();
  if (!locked) return std::unexpected(locked.error());
  // A short buffer is unlocked before the failure; the sample keeps its old contents and no length
  // is set.
  if (locked->max_length < bytes.size()) {
    (*buffer)->unlock();
    return fail(mf_e::buffer_too_small);
  }
  std::ranges::copy(bytes, locked->data);
  (*buffer)->unlock();
  (*buffer)->set_current_length(static_cast<std::uint32_t>(bytes.size()));
  if (time) out.sample->set_sample_time(*time);
  if (duration) out.sample->set_sample_duration(*duration);
  // The clean-point attribute is always written, 1 for key pictures and 0 otherwise.
  out.sample->set_uint32(MfKey::SampleCleanPoint, key ? 1 : 0);
  return {};
}

std::expected<std::uint32_t, WinError> FakeTransform::process_output(std::uint32_t flags,
                                                                     std::span<MftOutputDataBuffer> buffers) {
  if (auto e = enter("IMFTransform::ProcessOutput",
                     [&] { return fmt::format("IMFTransform::ProcessOutput({}, {})", flags, buffers.size()); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Only a single output buffer is handled; any other count is invalid_arg.
  if (buffers.size() != 1) return fail(hresult::invalid_arg);
  auto& out = buffers.front();
  if (!streams_ok(out.stream_id, false)) return fail(mf_e::invalid_stream_number);
  out.status = 0;
  // Scripted steps come before ready pictures, so a test can interleave errors and stream changes
  // ahead of normal output.
  if (!scripted_.empty()) {
    auto& [output, times] = scripted_.front();
    const FakeOutput step = output;
    // The step is copied first because popping the front destroys it; e.g. times 2 leaves 1 after
    // the first call and pops on the second.
    if (times != CallScript::forever && --times == 0) scripted_.pop_front();
    switch (step.kind) {
      case FakeOutput::Kind::Sample:
        // Scripted samples carry no time or duration, unlike ready pictures.
        if (auto written = write_output(out, step.bytes, step.clean_point, std::nullopt, std::nullopt); !written) {
          return std::unexpected(written.error());
        }
        return 0u;
      case FakeOutput::Kind::StreamChange:
        // A stream change with bytes replaces the sequence header, so later output type queries
        // carry the new bytes.
        if (!step.bytes.empty()) spec_.sequence_header = step.bytes;
        return fail(mf_e::transform_stream_change);
      case FakeOutput::Kind::NeedMoreInput: return fail(mf_e::transform_need_more_input);
      // Success without a sample drops the caller's sample from the buffer.
      case FakeOutput::Kind::SuccessWithoutSample: out.sample.reset(); return 0u;
      case FakeOutput::Kind::Fail: return fail(step.error);
    }
  }
  // Nothing ready answers need_more_input, the normal end of a drain loop.
  if (ready_.empty()) return fail(mf_e::transform_need_more_input);
  const Ready& next = ready_.front();
  if (auto written = write_output(out, next.bytes, next.key, next.time, next.duration); !written) {
    return std::unexpected(written.error());
  }
  // The picture is removed only after it was written, so a failed write leaves it for the next
  // call.
  ready_.pop_front();
  // Each delivered picture in async auto-event mode raises a new need-input event and credit.
  if (spec_.async && spec_.auto_events) {
    event_queue_.push_back(media_event::transform_need_input);
    ++input_requests_;
  }
  return 0u;
}

std::expected<void, WinError> FakeTransform::codec_set_value(CodecApiProperty property, const Variant& value) {
  if (auto e = enter("ICodecAPI::SetValue",
                     [&] { return fmt::format("ICodecAPI::SetValue({}, {})", name(property), shown(value)); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Refused properties and, if set, boolean variants fail before recording, so codec_values holds
  // only accepted settings.
  if (std::ranges::find(spec_.refused_properties, property) != spec_.refused_properties.end()) {
    return fail(hresult::invalid_arg);
  }
  if (spec_.refuses_bool_variants && value.type == Variant::Type::Bool) return fail(hresult::invalid_arg);
  codec_values_.emplace_back(property, value);
  // A truthy force-key-frame value makes the next accepted input a key picture.
  if (property == CodecApiProperty::AVEncVideoForceKeyFrame && value.truthy()) force_key_ = true;
  return {};
}

std::expected<std::shared_ptr<MfMediaEvent>, WinError> FakeTransform::next_event(std::uint32_t flags) {
  if (auto e = enter("IMFMediaEventGenerator::GetEvent",
                     [&] { return fmt::format("IMFMediaEventGenerator::GetEvent({})", flags); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // A waiting GetEvent would block the test for ever; it answers as the
  // waitless one does.
  if (event_queue_.empty()) return fail(mf_e::no_events_available);
  const auto type = event_queue_.front();
  event_queue_.pop_front();
  return std::shared_ptr<MfMediaEvent>(std::make_shared<MemoryMediaEvent>(type));
}

// Shared by every fake object from these factories; while quiet it records and fails nothing,
// otherwise the shared script decides.
class FakeEncoderTransforms::Observer final : public MfCallObserver {
 public:
  explicit Observer(std::shared_ptr<CallScript> script) : script_(std::move(script)) {}
  std::optional<WinError> enter(std::string_view call, std::string text) override {
    if (quiet) return std::nullopt;
    return script_->enter(call, std::move(text));
  }

 private:
  std::shared_ptr<CallScript> script_;
};

FakeEncoderTransforms::FakeEncoderTransforms()
    : script_(std::make_shared<CallScript>()), observer_(std::make_shared<Observer>(script_)) {}

// The registration is filled from spec before spec is moved into the transform; the returned
// transform lets a test script the very object activation hands out.
std::shared_ptr<FakeTransform> FakeEncoderTransforms::add_transform(FakeTransformSpec spec) {
  MftRegistration r;
  r.hardware = spec.hardware;
  r.async = spec.async;
  r.adapter = spec.adapter;
  // Each input subtype becomes a video type entry; the single output entry uses output_subtype.
  for (const auto subtype : spec.input_subtypes) r.inputs.push_back(MftTypeInfo{MfGuid::MediaTypeVideo, subtype});
  r.outputs = {MftTypeInfo{MfGuid::MediaTypeVideo, spec.output_subtype}};
  auto transform = std::make_shared<FakeTransform>(std::move(spec), observer_);
  r.activate = std::make_shared<FakeActivate>(transform, observer_);
  std::lock_guard lock(mutex_);
  registry_.push_back(std::move(r));
  return transform;
}

void FakeEncoderTransforms::set_surface_contiguous_length(std::optional<std::uint32_t> length) {
  std::lock_guard lock(mutex_);
  surface_length_ = length;
}

std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> FakeEncoderTransforms::mft_enum2(
    MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input, std::optional<MftTypeInfo> output,
    std::shared_ptr<MfAttributes> attributes) {
  std::optional<AdapterLuid> luid;
  if (attributes) {
    // The adapter LUID is read quietly so the script records only MFTEnum2 itself, with the LUID
    // in its text.
    Quiet q;
    if (auto v = attributes->get_uint64(MfKey::EnumAdapterLuid)) luid = *v;
  }
  if (auto e = observer_->enter(
          "MFTEnum2", fmt::format("MFTEnum2({}, 0x{:X}, {}, {}, luid {})", name(category), flags, shown(input),
                                  shown(output), luid ? fmt::format("{:X}", *luid) : "none"))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Matching runs under the lock against every registration added so far.
  return match_transforms(registry_, category, flags, input, output, luid);
}

std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> FakeEncoderTransforms::mft_enum_ex(
    MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input, std::optional<MftTypeInfo> output) {
  if (auto e = observer_->enter("MFTEnumEx", fmt::format("MFTEnumEx({}, 0x{:X}, {}, {})", name(category), flags,
                                                         shown(input), shown(output)))) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // The older enumeration carries no adapter filter.
  return match_transforms(registry_, category, flags, input, output, std::nullopt);
}

std::expected<std::shared_ptr<MfAttributes>, WinError> FakeEncoderTransforms::create_attributes(
    std::uint32_t initial_size) {
  if (auto e = observer_->enter("MFCreateAttributes", fmt::format("MFCreateAttributes({})", initial_size))) {
    return std::unexpected(*e);
  }
  return std::shared_ptr<MfAttributes>(std::make_shared<MemoryAttributes>(observer_));
}

std::expected<std::shared_ptr<MfMediaType>, WinError> FakeEncoderTransforms::create_media_type() {
  if (auto e = observer_->enter("MFCreateMediaType", "MFCreateMediaType()")) return std::unexpected(*e);
  return std::shared_ptr<MfMediaType>(std::make_shared<MemoryMediaType>(observer_));
}

std::expected<std::shared_ptr<MfSample>, WinError> FakeEncoderTransforms::create_sample() {
  if (auto e = observer_->enter("MFCreateSample", "MFCreateSample()")) return std::unexpected(*e);
  return std::shared_ptr<MfSample>(std::make_shared<MemorySample>(observer_));
}

std::expected<std::shared_ptr<MfMediaBuffer>, WinError> FakeEncoderTransforms::create_memory_buffer(
    std::uint32_t max_length) {
  if (auto e = observer_->enter("MFCreateMemoryBuffer", fmt::format("MFCreateMemoryBuffer({})", max_length))) {
    return std::unexpected(*e);
  }
  return std::shared_ptr<MfMediaBuffer>(std::make_shared<MemoryBuffer>(max_length, observer_));
}

std::expected<std::shared_ptr<MfMediaBuffer>, WinError> FakeEncoderTransforms::create_dxgi_surface_buffer(
    std::shared_ptr<D3d11Texture2D> texture, std::uint32_t subresource, bool bottom_up) {
  if (auto e = observer_->enter("MFCreateDXGISurfaceBuffer",
                                fmt::format("MFCreateDXGISurfaceBuffer(IID_ID3D11Texture2D, {}, {}, {})",
                                            texture ? "texture" : "NULL", subresource, bottom_up ? "TRUE" : "FALSE"))) {
    return std::unexpected(*e);
  }
  // A null texture is still recorded before it fails with invalid_arg.
  if (!texture) return fail(hresult::invalid_arg);
  std::lock_guard lock(mutex_);
  // The contiguous length is captured at creation; a later set_surface_contiguous_length does not
  // change buffers already made.
  return std::shared_ptr<MfMediaBuffer>(
      std::make_shared<FakeSurfaceBuffer>(std::move(texture), surface_length_, observer_));
}

}  // namespace velto::platform::fake
