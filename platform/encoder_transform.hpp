#pragma once
// Video encoder transforms (Media Foundation MFTs): finding and activating
// them, setting their stream types and codec properties, streaming samples
// through them, and the objects they are fed with.
//
// Contract (as on Windows):
// - A transform is driven by one thread at a time.
// - The output type is set before the input type; until both are set,
//   GetInputAvailableType, GetOutputStreamInfo and ProcessInput fail with
//   MF_E_TRANSFORM_TYPE_NOT_SET.
// - Synchronous transform: ProcessInput takes one sample; while it holds an
//   output the caller has not taken it refuses more with MF_E_NOTACCEPTING.
//   ProcessOutput answers MF_E_TRANSFORM_NEED_MORE_INPUT when it has nothing,
//   and MF_E_TRANSFORM_STREAM_CHANGE when the caller must take a new output
//   type (GetOutputAvailableType, SetOutputType) before the next output.
//   Success may come without a sample.
// - Asynchronous transform: it asks for input with METransformNeedInput and
//   announces output with METransformHaveOutput on its event queue, and
//   takes input or gives output only when asked to.
// - A transform that does not number its streams answers GetStreamIDs with
//   E_NOTIMPL; its streams are then 0 in and 0 out.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/d3d11.hpp"
#include "platform/dxgi_device_manager.hpp"
#include "platform/mf_objects.hpp"
#include "platform/mf_types.hpp"
#include "platform/win_error.hpp"

namespace velto::platform {

// ICodecAPI.
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  // SetValue: fails for a property the encoder does not know or a value or
  // variant type it refuses.
  virtual std::expected<void, WinError> set_value(CodecApiProperty property, const Variant& value) = 0;
};

// IMFMediaEventGenerator of an asynchronous transform.
class MediaEventGenerator {
 public:
  virtual ~MediaEventGenerator() = default;
  // GetEvent. With MF_EVENT_FLAG_NO_WAIT and an empty queue it fails with
  // MF_E_NO_EVENTS_AVAILABLE; without the flag it waits for an event.
  virtual std::expected<std::shared_ptr<MfMediaEvent>, WinError> get_event(std::uint32_t flags) = 0;
};

// MFT_OUTPUT_STREAM_INFO.
struct MftOutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // cbSize: bytes an output sample's buffer needs
  std::uint32_t alignment = 0;
};

// MFT_OUTPUT_DATA_BUFFER: the caller's sample goes in (or none when the
// transform provides samples); the transform's sample and events come out.
struct MftOutputDataBuffer {
  std::uint32_t stream_id = 0;
  std::shared_ptr<MfSample> sample;
  std::uint32_t status = 0;
  std::shared_ptr<void> events;  // IMFCollection, released unread by the encoder
};

struct MftStreamIds {
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> outputs;
};

// The parameter of ProcessMessage: a number, or for MFT_MESSAGE_SET_D3D_MANAGER
// the device manager (none unbinds it).
struct MftMessageParam {
  std::uintptr_t value = 0;
  std::shared_ptr<DxgiDeviceManager> d3d_manager;
};

// IMFTransform, with the QueryInterface answers the encoder asks for.
class Transform {
 public:
  virtual ~Transform() = default;

  // GetAttributes.
  virtual std::expected<std::shared_ptr<MfAttributes>, WinError> get_attributes() = 0;
  // QueryInterface: E_NOINTERFACE when the transform does not offer it.
  virtual std::expected<std::shared_ptr<CodecApi>, WinError> query_codec_api() = 0;
  virtual std::expected<std::shared_ptr<MediaEventGenerator>, WinError> query_event_generator() = 0;

  // GetStreamIDs with room for `input_room` and `output_room` identifiers.
  virtual std::expected<MftStreamIds, WinError> get_stream_ids(std::uint32_t input_room, std::uint32_t output_room) = 0;
  virtual std::expected<std::shared_ptr<MfMediaType>, WinError> get_input_available_type(std::uint32_t stream,
                                                                                         std::uint32_t index) = 0;
  virtual std::expected<std::shared_ptr<MfMediaType>, WinError> get_output_available_type(std::uint32_t stream,
                                                                                          std::uint32_t index) = 0;
  virtual std::expected<void, WinError> set_input_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                                       std::uint32_t flags) = 0;
  virtual std::expected<void, WinError> set_output_type(std::uint32_t stream, std::shared_ptr<MfMediaType> type,
                                                        std::uint32_t flags) = 0;
  virtual std::expected<std::shared_ptr<MfMediaType>, WinError> get_output_current_type(std::uint32_t stream) = 0;
  virtual std::expected<MftOutputStreamInfo, WinError> get_output_stream_info(std::uint32_t stream) = 0;

  virtual std::expected<void, WinError> process_message(MftMessage message, MftMessageParam param) = 0;
  virtual std::expected<void, WinError> process_input(std::uint32_t stream, std::shared_ptr<MfSample> sample,
                                                      std::uint32_t flags) = 0;
  // ProcessOutput: fills the buffers' samples (and events); the status
  // flags on success.
  virtual std::expected<std::uint32_t, WinError> process_output(std::uint32_t flags,
                                                                std::span<MftOutputDataBuffer> buffers) = 0;
};

// IMFActivate of an enumerated transform.
class TransformActivate {
 public:
  virtual ~TransformActivate() = default;
  // ActivateObject for IMFTransform.
  virtual std::expected<std::shared_ptr<Transform>, WinError> activate_object() = 0;
};

// MFT_REGISTER_TYPE_INFO.
struct MftTypeInfo {
  MfGuid major_type = MfGuid::MediaTypeVideo;
  MfGuid subtype = MfGuid::VideoFormatH264;
  friend bool operator==(const MftTypeInfo&, const MftTypeInfo&) = default;
};

// The functions of Media Foundation the encoder calls.
class EncoderTransforms {
 public:
  virtual ~EncoderTransforms() = default;

  // MFTEnum2: the transforms of `category` that match `flags`, the optional
  // input and output types, and MFT_ENUM_ADAPTER_LUID when `attributes`
  // holds it; with MFT_ENUM_FLAG_SORTANDFILTER hardware ones come first.
  virtual std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> mft_enum2(
      MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input, std::optional<MftTypeInfo> output,
      std::shared_ptr<MfAttributes> attributes) = 0;
  // MFTEnumEx: the same without adapter filtering.
  virtual std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> mft_enum_ex(
      MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input, std::optional<MftTypeInfo> output) = 0;

  // MFCreateAttributes with room for `initial_size` attributes.
  virtual std::expected<std::shared_ptr<MfAttributes>, WinError> create_attributes(std::uint32_t initial_size) = 0;
  virtual std::expected<std::shared_ptr<MfMediaType>, WinError> create_media_type() = 0;
  virtual std::expected<std::shared_ptr<MfSample>, WinError> create_sample() = 0;
  virtual std::expected<std::shared_ptr<MfMediaBuffer>, WinError> create_memory_buffer(std::uint32_t max_length) = 0;
  // MFCreateDXGISurfaceBuffer over a texture (IID_ID3D11Texture2D).
  virtual std::expected<std::shared_ptr<MfMediaBuffer>, WinError> create_dxgi_surface_buffer(
      std::shared_ptr<D3d11Texture2D> texture, std::uint32_t subresource, bool bottom_up) = 0;
};

}  // namespace velto::platform
