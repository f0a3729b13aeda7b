#pragma once
// The identifiers, codes and small records of Media Foundation that the
// encoder-transform service speaks: GUIDs by name, attribute keys, codec
// properties, messages, flags and the HRESULTs its calls answer with.
//
// GUIDs are named values here, not the system's 128-bit numbers: a Windows
// back end maps them, the others never need the numbers.

#include <cstdint>
#include <string_view>

#include "platform/win_error.hpp"

namespace velto::platform {

// The GUID values the encoder uses (media types, formats, categories).
enum class MfGuid : std::uint8_t {
  MediaTypeVideo,        // MFMediaType_Video
  VideoFormatH264,       // MFVideoFormat_H264 ("H264")
  VideoFormatAv1,        // MFVideoFormat_AV1 ("AV01")
  VideoFormatNv12,       // MFVideoFormat_NV12
  VideoFormatIyuv,       // MFVideoFormat_IYUV
  VideoFormatI420,       // MFVideoFormat_I420
  CategoryVideoEncoder,  // MFT_CATEGORY_VIDEO_ENCODER
};
// The Windows name, as "MFVideoFormat_NV12".
std::string_view name(MfGuid guid);

// Attribute keys of media types, transforms, enumerations and samples.
enum class MfKey : std::uint8_t {
  MtMajorType,           // MF_MT_MAJOR_TYPE (GUID)
  MtSubtype,             // MF_MT_SUBTYPE (GUID)
  MtAvgBitrate,          // MF_MT_AVG_BITRATE (UINT32, bits per second)
  MtFrameSize,           // MF_MT_FRAME_SIZE (UINT64: width << 32 | height)
  MtFrameRate,           // MF_MT_FRAME_RATE (UINT64: numerator << 32 | denominator)
  MtInterlaceMode,       // MF_MT_INTERLACE_MODE (UINT32)
  MtMpeg2Profile,        // MF_MT_MPEG2_PROFILE (UINT32)
  MtMpegSequenceHeader,  // MF_MT_MPEG_SEQUENCE_HEADER (blob)
  TransformAsync,        // MF_TRANSFORM_ASYNC (UINT32)
  TransformAsyncUnlock,  // MF_TRANSFORM_ASYNC_UNLOCK (UINT32)
  SaD3d11Aware,          // MF_SA_D3D11_AWARE (UINT32)
  EnumAdapterLuid,       // MFT_ENUM_ADAPTER_LUID (UINT64)
  SampleCleanPoint,      // MFSampleExtension_CleanPoint (UINT32)
};
// The Windows name, as "MF_MT_FRAME_SIZE".
std::string_view name(MfKey key);

inline constexpr std::uint64_t pack_uint64(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}
inline constexpr std::uint32_t high_uint32(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
inline constexpr std::uint32_t low_uint32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

inline constexpr std::uint32_t mf_video_interlace_progressive = 2;
inline constexpr std::uint32_t h264_profile_base = 66;  // eAVEncH264VProfile_Base
inline constexpr std::uint32_t h264_profile_main = 77;  // eAVEncH264VProfile_Main
inline constexpr std::uint32_t h264_profile_high = 100;

// Properties of ICodecAPI.
enum class CodecApiProperty : std::uint8_t {
  AVLowLatencyMode,
  AVEncCommonLowLatency,
  AVEncCommonRealTime,
  AVEncCommonRateControlMode,
  AVEncCommonQualityVsSpeed,
  AVEncCommonMeanBitRate,
  AVEncCommonMaxBitRate,
  AVEncMPVGOPSize,
  AVEncMPVDefaultBPictureCount,
  AVEncH264CABACEnable,
  AVEncVideoForceKeyFrame,
  AVEncNumWorkerThreads,
};
// The Windows name, as "CODECAPI_AVEncMPVGOPSize".
std::string_view name(CodecApiProperty property);

inline constexpr std::uint32_t rate_control_cbr = 0;  // eAVEncCommonRateControlMode_CBR

// The two VARIANT forms the codec properties are set with: VT_BOOL and
// VT_UI4. (A value type: nothing to clear.)
struct Variant {
  enum class Type : std::uint8_t { Bool, UI4 };
  Type type = Type::UI4;
  std::uint32_t value = 0;  // VT_BOOL: 1 for VARIANT_TRUE, 0 for VARIANT_FALSE

  static constexpr Variant boolean(bool on) { return Variant{Type::Bool, on ? 1u : 0u}; }
  static constexpr Variant ui4(std::uint32_t v) { return Variant{Type::UI4, v}; }
  // True for VARIANT_TRUE and for a nonzero VT_UI4.
  constexpr bool truthy() const { return value != 0; }
  friend bool operator==(const Variant&, const Variant&) = default;
};

// MFT_MESSAGE_TYPE values.
enum class MftMessage : std::uint32_t {
  CommandFlush = 0,
  CommandDrain = 1,
  SetD3dManager = 2,
  NotifyBeginStreaming = 0x10000000,
  NotifyEndStreaming = 0x10000001,
  NotifyEndOfStream = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};
// The Windows name, as "MFT_MESSAGE_COMMAND_FLUSH".
std::string_view name(MftMessage message);

// MFT_ENUM_FLAG values.
namespace mft_enum_flag {
inline constexpr std::uint32_t syncmft = 0x01;
inline constexpr std::uint32_t asyncmft = 0x02;
inline constexpr std::uint32_t hardware = 0x04;
inline constexpr std::uint32_t sortandfilter = 0x40;
}  // namespace mft_enum_flag

// MFT_OUTPUT_STREAM_INFO flags.
namespace mft_output_stream {
inline constexpr std::uint32_t whole_samples = 0x1;
inline constexpr std::uint32_t single_sample_per_buffer = 0x2;
inline constexpr std::uint32_t fixed_sample_size = 0x4;
inline constexpr std::uint32_t provides_samples = 0x100;
inline constexpr std::uint32_t can_provide_samples = 0x200;
}  // namespace mft_output_stream

// Media event types of an asynchronous transform.
namespace media_event {
inline constexpr std::uint32_t transform_need_input = 601;   // METransformNeedInput
inline constexpr std::uint32_t transform_have_output = 602;  // METransformHaveOutput
inline constexpr std::uint32_t transform_drain_complete = 603;
inline constexpr std::uint32_t transform_marker = 604;
}  // namespace media_event

inline constexpr std::uint32_t mf_event_flag_no_wait = 1;  // MF_EVENT_FLAG_NO_WAIT

namespace mf_e {
inline constexpr HResult buffer_too_small = static_cast<HResult>(0xC00D36B1u);
inline constexpr HResult invalid_request = static_cast<HResult>(0xC00D36B2u);
inline constexpr HResult invalid_stream_number = static_cast<HResult>(0xC00D36B3u);
inline constexpr HResult invalid_media_type = static_cast<HResult>(0xC00D36B4u);
inline constexpr HResult not_accepting = static_cast<HResult>(0xC00D36B5u);
inline constexpr HResult no_more_types = static_cast<HResult>(0xC00D36B9u);
inline constexpr HResult invalid_type = static_cast<HResult>(0xC00D36BDu);
inline constexpr HResult attribute_not_found = static_cast<HResult>(0xC00D36E6u);
inline constexpr HResult no_events_available = static_cast<HResult>(0xC00D3E80u);
inline constexpr HResult transform_type_not_set = static_cast<HResult>(0xC00D6D60u);
inline constexpr HResult transform_stream_change = static_cast<HResult>(0xC00D6D61u);
inline constexpr HResult transform_need_more_input = static_cast<HResult>(0xC00D6D72u);
inline constexpr HResult unsupported_d3d_type = static_cast<HResult>(0xC00D6D76u);
}  // namespace mf_e

// The error of an HRESULT with the system's description of it (the code
// alone for codes it has none for).
WinError mf_error(HResult hr);

// The LUID of a graphics adapter, as the 64 bits MFT_ENUM_ADAPTER_LUID carries.
using AdapterLuid = std::uint64_t;

}  // namespace velto::platform
