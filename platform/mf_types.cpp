/*
 * Turns the Media Foundation identifiers of mf_types.hpp back into their Windows names, and turns
 * HRESULTs into errors that carry a fixed description. Each name function is a switch over its
 * enumeration. mf_error pairs a code with its message before handing both to
 * WinError::from_hresult. None of them keeps any state.
 */
#include "platform/mf_types.hpp"

namespace velto::platform {

// The switch lists every enumerator with no default, so a compiler warning on unhandled
// enumerators can catch a new MfGuid value left out here; the names are string literals, so the
// returned views never dangle.
std::string_view name(MfGuid guid) {
  switch (guid) {
    case MfGuid::MediaTypeVideo: return "MFMediaType_Video";
    case MfGuid::VideoFormatH264: return "MFVideoFormat_H264";
    case MfGuid::VideoFormatAv1: return "MFVideoFormat_AV1";
    case MfGuid::VideoFormatNv12: return "MFVideoFormat_NV12";
    case MfGuid::VideoFormatIyuv: return "MFVideoFormat_IYUV";
    case MfGuid::VideoFormatI420: return "MFVideoFormat_I420";
    case MfGuid::CategoryVideoEncoder: return "MFT_CATEGORY_VIDEO_ENCODER";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to MfGuid; it gets
  // "?" instead of a name.
  return "?";
}

// Same pattern for attribute keys: a key added to MfKey needs its case here, or it is named "?".
std::string_view name(MfKey key) {
  switch (key) {
    case MfKey::MtMajorType: return "MF_MT_MAJOR_TYPE";
    case MfKey::MtSubtype: return "MF_MT_SUBTYPE";
    case MfKey::MtAvgBitrate: return "MF_MT_AVG_BITRATE";
    case MfKey::MtFrameSize: return "MF_MT_FRAME_SIZE";
    case MfKey::MtFrameRate: return "MF_MT_FRAME_RATE";
    case MfKey::MtInterlaceMode: return "MF_MT_INTERLACE_MODE";
    case MfKey::MtMpeg2Profile: return "MF_MT_MPEG2_PROFILE";
    case MfKey::MtMpegSequenceHeader: return "MF_MT_MPEG_SEQUENCE_HEADER";
    case MfKey::TransformAsync: return "MF_TRANSFORM_ASYNC";
    case MfKey::TransformAsyncUnlock: return "MF_TRANSFORM_ASYNC_UNLOCK";
    case MfKey::SaD3d11Aware: return "MF_SA_D3D11_AWARE";
    case MfKey::EnumAdapterLuid: return "MFT_ENUM_ADAPTER_LUID";
    case MfKey::SampleCleanPoint: return "MFSampleExtension_CleanPoint";
  }
  return "?";
}

// The CODECAPI_ names of the codec properties; as with the others, an unlisted value falls through
// to "?".
std::string_view name(CodecApiProperty property) {
  switch (property) {
    case CodecApiProperty::AVLowLatencyMode: return "CODECAPI_AVLowLatencyMode";
    case CodecApiProperty::AVEncCommonLowLatency: return "CODECAPI_AVEncCommonLowLatency";
    case CodecApiProperty::AVEncCommonRealTime: return "CODECAPI_AVEncCommonRealTime";
    case CodecApiProperty::AVEncCommonRateControlMode: return "CODECAPI_AVEncCommonRateControlMode";
    case CodecApiProperty::AVEncCommonQualityVsSpeed: return "CODECAPI_AVEncCommonQualityVsSpeed";
    case CodecApiProperty::AVEncCommonMeanBitRate: return "CODECAPI_AVEncCommonMeanBitRate";
    case CodecApiProperty::AVEncCommonMaxBitRate: return "CODECAPI_AVEncCommonMaxBitRate";
    case CodecApiProperty::AVEncMPVGOPSize: return "CODECAPI_AVEncMPVGOPSize";
    case CodecApiProperty::AVEncMPVDefaultBPictureCount: return "CODECAPI_AVEncMPVDefaultBPictureCount";
    case CodecApiProperty::AVEncH264CABACEnable: return "CODECAPI_AVEncH264CABACEnable";
    case CodecApiProperty::AVEncVideoForceKeyFrame: return "CODECAPI_AVEncVideoForceKeyFrame";
    case CodecApiProperty::AVEncNumWorkerThreads: return "CODECAPI_AVEncNumWorkerThreads";
  }
  return "?";
}

// MftMessage has explicit underlying values, so any number cast in that is not one of these seven
// values gets "?".
std::string_view name(MftMessage message) {
  switch (message) {
    case MftMessage::CommandFlush: return "MFT_MESSAGE_COMMAND_FLUSH";
    case MftMessage::CommandDrain: return "MFT_MESSAGE_COMMAND_DRAIN";
    case MftMessage::SetD3dManager: return "MFT_MESSAGE_SET_D3D_MANAGER";
    case MftMessage::NotifyBeginStreaming: return "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING";
    case MftMessage::NotifyEndStreaming: return "MFT_MESSAGE_NOTIFY_END_STREAMING";
    case MftMessage::NotifyEndOfStream: return "MFT_MESSAGE_NOTIFY_END_OF_STREAM";
    case MftMessage::NotifyStartOfStream: return "MFT_MESSAGE_NOTIFY_START_OF_STREAM";
  }
  return "?";
}

// Starts from an empty text, so any code not listed, success codes included, is passed on with no
// description; each listed one gets a fixed sentence.
WinError mf_error(HResult hr) {
  const char* text = "";
  // The generic hresult codes and the mf_e codes share one switch, so two constants with the same
  // value would not compile as case labels; a new code needs a distinct value.
  switch (hr) {
    case hresult::fail: text = "Unspecified error"; break;
    case hresult::not_implemented: text = "Not implemented"; break;
    case hresult::no_interface: text = "No such interface supported"; break;
    case hresult::pointer: text = "Invalid pointer"; break;
    case hresult::unexpected: text = "Catastrophic failure"; break;
    case hresult::out_of_memory: text = "Not enough memory resources are available to complete this operation."; break;
    case hresult::invalid_arg: text = "The parameter is incorrect."; break;
    case mf_e::buffer_too_small: text = "The buffer was too small to carry out the requested action."; break;
    case mf_e::invalid_request: text = "The request is invalid in the current state."; break;
    case mf_e::invalid_stream_number: text = "The stream number provided was invalid."; break;
    case mf_e::invalid_media_type:
      text = "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
      break;
    case mf_e::not_accepting: text = "The callee is currently not accepting further input."; break;
    case mf_e::no_more_types:
      text =
          "An object ran out of media types to suggest therefore the requested chain of streaming objects cannot be "
          "completed.";
      break;
    // These two are the errors the attribute contract in mf_objects.hpp names for a missing key
    // and for a key that holds another type.
    case mf_e::invalid_type: text = "The type of the attribute is not the one asked for."; break;
    case mf_e::attribute_not_found: text = "The requested attribute was not found."; break;
    case mf_e::no_events_available: text = "There are no events available in the queue."; break;
    case mf_e::transform_type_not_set:
      text = "A valid type has not been set for this stream or a stream that it depends on.";
      break;
    case mf_e::transform_stream_change:
      text = "A stream change has occurred. Output cannot be produced until the streams have been renegotiated.";
      break;
    case mf_e::transform_need_more_input:
      text = "The transform cannot produce output until it gets more input samples.";
      break;
    case mf_e::unsupported_d3d_type: text = "The input type is not supported for D3D device."; break;
    default: break;
  }
  // The text is always a string literal with static storage, so the pointer stays valid however
  // long the error keeps it.
  return WinError::from_hresult(hr, text);
}

}  // namespace velto::platform
