#pragma once
// Scriptable encoder transforms for tests: a registry of fake transforms
// behind MFTEnumEx and MFTEnum2, and Media Foundation's object factories.
//
// Scripting: every call of the service, of its transforms and of the
// objects it makes goes through `script()`, which records it as
// "Name(arguments)" and may fail it (script().fail("IMFTransform::ProcessInput",
// error, skip, times)). Names are the system's, as "MFCreateSample",
// "IMFSample::AddBuffer", "IMFAttributes::SetGUID", "ICodecAPI::SetValue".
//
// A fake transform answers as its FakeTransformSpec says: which kind it is, which
// profiles and input subtypes it takes, whether it numbers its streams,
// which codec properties it refuses. Each accepted input makes one canned
// encoded picture (an IDR with SPS and PPS for the first one, for a clean
// point or after a forced key frame; else a P slice) unless outputs are
// scripted: queued outputs come first and can be a picture, a stream
// change, "need more input", success without a sample, or a failure.
// An asynchronous transform keeps an event queue: by default it asks for
// one input at the start of the stream and after each output taken, and
// announces an output after each input; tests can turn that off and push
// events themselves.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoder_transform.hpp"
#include "platform/fake/call_script.hpp"
#include "platform/mf_memory.hpp"
#include "platform/mft_registry.hpp"

namespace velto::platform::fake {

struct FakeTransformSpec {
  std::string name = "fake encoder";
  bool hardware = false;
  bool async = false;
  std::optional<AdapterLuid> adapter{};  // hardware transforms: their adapter
  MfGuid output_subtype = MfGuid::VideoFormatH264;
  // Offered by GetInputAvailableType in this order, and accepted by SetInputType.
  std::vector<MfGuid> input_subtypes = {MfGuid::VideoFormatNv12};
  // MF_MT_MPEG2_PROFILE values SetOutputType accepts; empty: any (AV1 has none).
  std::vector<std::uint32_t> profiles = {h264_profile_main, h264_profile_base};
  bool attributes = true;  // GetAttributes answers
  // MF_TRANSFORM_ASYNC in its attribute store (absent: not set; async transforms default to 1).
  std::optional<std::uint32_t> async_attribute{};
  std::optional<std::uint32_t> d3d11_aware{};  // MF_SA_D3D11_AWARE in its attribute store
  bool codec_api = true;
  bool event_generator = true;               // asynchronous ones only
  std::optional<MftStreamIds> stream_ids{};  // absent: GetStreamIDs answers E_NOTIMPL
  MftOutputStreamInfo stream_info{};
  std::vector<CodecApiProperty> refused_properties{};
  bool refuses_bool_variants = false;           // VT_BOOL refused, VT_UI4 taken
  bool accepts_textures = true;                 // ProcessInput takes surface samples
  bool binds_d3d_manager = true;                // MFT_MESSAGE_SET_D3D_MANAGER succeeds
  std::vector<std::uint8_t> sequence_header{};  // AV1: MF_MT_MPEG_SEQUENCE_HEADER of its output type
  bool auto_output = true;                      // each accepted input makes one picture
  bool auto_events = true;                      // asynchronous: the event rhythm described above
};

// One scripted answer of ProcessOutput.
struct FakeOutput {
  enum class Kind { Sample, StreamChange, NeedMoreInput, SuccessWithoutSample, Fail };
  Kind kind = Kind::Sample;
  std::vector<std::uint8_t> bytes;  // Sample: the payload
  bool clean_point = false;         // Sample: MFSampleExtension_CleanPoint
  HResult error = hresult::fail;    // Fail

  static FakeOutput sample(std::vector<std::uint8_t> bytes, bool clean_point = false) {
    return FakeOutput{Kind::Sample, std::move(bytes), clean_point, 0};
  }
  static FakeOutput stream_change() { return FakeOutput{Kind::StreamChange, {}, false, 0}; }
  static FakeOutput need_more_input() { return FakeOutput{Kind::NeedMoreInput, {}, false, 0}; }
  static FakeOutput success_without_sample() { return FakeOutput{Kind::SuccessWithoutSample, {}, false, 0}; }
  static FakeOutput failure(HResult error) { return FakeOutput{Kind::Fail, {}, false, error}; }
};

// What one accepted input was.
struct FakeInput {
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> duration;
  bool clean_point = false;
  std::vector<std::uint8_t> bytes;          // a memory sample's current bytes
  std::shared_ptr<D3d11Texture2D> texture;  // a surface sample's texture
};

class FakeTransform final : public Transform, public std::enable_shared_from_this<FakeTransform> {
 public:
  FakeTransform(FakeTransformSpec spec, std::shared_ptr<MfCallObserver> observer);

  const FakeTransformSpec& spec() const { return spec_; }

  // Scripted outputs, taken before the canned ones; `times` may be CallScript::forever.
  void queue_output(FakeOutput output, std::size_t times = 1);
  // An event for the queue of an asynchronous transform.
  void push_event(std::uint32_t type);
  std::size_t pending_events() const;

  std::vector<FakeInput> inputs() const;
  // Every ICodecAPI::SetValue that was taken, in order.
  std::vector<std::pair<CodecApiProperty, Variant>> codec_values() const;
  std::shared_ptr<MemoryMediaType> output_type() const;
  std::shared_ptr<MemoryMediaType> input_type() const;
  std::shared_ptr<DxgiDeviceManager> d3d_manager() const;
  std::vector<MftMessage> messages() const;
  // Canned outputs made but not yet taken.
  std::size_t ready_outputs() const;

  // Transform
  std::expected<std::shared_ptr<MfAttributes>, WinError> get_attributes() override;
  std::expected<std::shared_ptr<CodecApi>, WinError> query_codec_api() override;
  std::expected<std::shared_ptr<MediaEventGenerator>, WinError> query_event_generator() override;
  std::expected<MftStreamIds, WinError> get_stream_ids(std::uint32_t input_room, std::uint32_t output_room) override;
  std::expected<std::shared_ptr<MfMediaType>, WinError> get_input_available_type(std::uint32_t stream,
                                                                                 std::uint32_t index) override;
  std::expected<std::shared_ptr<MfMediaType>, WinError> get_output_available_type(std::uint32_t stream,
                                                                                  std::uint32_t index) override;
  std::expected<void, WinError> set_input_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                               std::uint32_t flags) override;
  std::expected<void, WinError> set_output_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                                std::uint32_t flags) override;
  std::expected<std::shared_ptr<MfMediaType>, WinError> get_output_current_type(std::uint32_t stream) override;
  std::expected<MftOutputStreamInfo, WinError> get_output_stream_info(std::uint32_t stream) override;
  std::expected<void, WinError> process_message(MftMessage message, MftMessageParam param) override;
  std::expected<void, WinError> process_input(std::uint32_t stream, std::shared_ptr<MfSample> sample,
                                              std::uint32_t flags) override;
  std::expected<std::uint32_t, WinError> process_output(std::uint32_t flags,
                                                        std::span<MftOutputDataBuffer> buffers) override;

 private:
  class Codec;
  class Events;
  struct Ready {
    std::vector<std::uint8_t> bytes;
    bool key = false;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> duration;
  };

  std::optional<WinError> enter(std::string_view call, const std::function<std::string()>& text) const;
  std::vector<std::uint8_t> canned_picture(bool key);
  bool streams_ok(std::uint32_t stream, bool input) const;
  std::expected<void, WinError> codec_set_value(CodecApiProperty property, const Variant& value);
  std::expected<std::shared_ptr<MfMediaEvent>, WinError> next_event(std::uint32_t flags);
  std::expected<void, WinError> write_output(MftOutputDataBuffer& out, const std::vector<std::uint8_t>& bytes, bool key,
                                             std::optional<std::int64_t> time, std::optional<std::int64_t> duration);

  FakeTransformSpec spec_;
  std::shared_ptr<MfCallObserver> observer_;
  std::shared_ptr<MemoryAttributes> attributes_;
  std::shared_ptr<Codec> codec_;
  std::shared_ptr<Events> events_;

  mutable std::mutex mutex_;
  std::shared_ptr<MemoryMediaType> output_type_;
  std::shared_ptr<MemoryMediaType> input_type_;
  std::shared_ptr<DxgiDeviceManager> d3d_manager_;
  std::deque<std::pair<FakeOutput, std::size_t>> scripted_;
  std::deque<Ready> ready_;
  std::deque<std::uint32_t> event_queue_;
  std::uint32_t input_requests_ = 0;  // asynchronous: inputs asked for and not yet given
  std::vector<FakeInput> inputs_;
  std::vector<std::pair<CodecApiProperty, Variant>> codec_values_;
  std::vector<MftMessage> messages_;
  std::uint64_t pictures_ = 0;
  bool force_key_ = false;
};

class FakeEncoderTransforms final : public EncoderTransforms {
 public:
  FakeEncoderTransforms();

  CallScript& script() { return *script_; }

  // Registers a transform (enumeration order among its kind is the order of registration).
  std::shared_ptr<FakeTransform> add_transform(FakeTransformSpec spec);
  // GetContiguousLength of the surface buffers made from now on (none: they are not 2-D buffers).
  void set_surface_contiguous_length(std::optional<std::uint32_t> length);

  std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> mft_enum2(
      MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input, std::optional<MftTypeInfo> output,
      std::shared_ptr<MfAttributes> attributes) override;
  std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> mft_enum_ex(
      MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input,
      std::optional<MftTypeInfo> output) override;
  std::expected<std::shared_ptr<MfAttributes>, WinError> create_attributes(std::uint32_t initial_size) override;
  std::expected<std::shared_ptr<MfMediaType>, WinError> create_media_type() override;
  std::expected<std::shared_ptr<MfSample>, WinError> create_sample() override;
  std::expected<std::shared_ptr<MfMediaBuffer>, WinError> create_memory_buffer(std::uint32_t max_length) override;
  std::expected<std::shared_ptr<MfMediaBuffer>, WinError> create_dxgi_surface_buffer(
      std::shared_ptr<D3d11Texture2D> texture, std::uint32_t subresource, bool bottom_up) override;

 private:
  class Observer;
  std::shared_ptr<CallScript> script_;
  std::shared_ptr<MfCallObserver> observer_;
  mutable std::mutex mutex_;
  std::vector<MftRegistration> registry_;
  std::optional<std::uint32_t> surface_length_;
};

}  // namespace velto::platform::fake
