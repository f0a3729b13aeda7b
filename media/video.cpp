/*
 * Maps the media enums to their printed names, and window gaps to the reason text of the capture's
 * log line.
 */
#include "media/video.hpp"

namespace velto::media {

std::string_view name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::Hevc: return "HEVC";
    case VideoCodec::Av1: return "AV1";
  }
  // A value outside the enumerators falls through the switch and prints as "?".
  return "?";
}

std::string_view debug_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
  }
  return "?";
}

std::string_view name(EncoderBackend backend) {
  switch (backend) {
    case EncoderBackend::Nvenc: return "NVENC";
    case EncoderBackend::Amf: return "AMF";
    case EncoderBackend::VideoToolbox: return "VideoToolbox";
    case EncoderBackend::Qsv: return "QSV";
    case EncoderBackend::SvtAv1: return "SVT-AV1";
    case EncoderBackend::OpenH264: return "OpenH264";
    case EncoderBackend::MediaFoundation: return "MediaFoundation";
  }
  // Same "?" fallback for an encoder value outside the enumerators.
  return "?";
}

std::string_view name(CaptureBackend backend) {
  switch (backend) {
    case CaptureBackend::AvFoundation: return "AVFoundation";
    case CaptureBackend::Dda: return "DDA";
    case CaptureBackend::TestSrc: return "testsrc";
  }
  return "?";
}

std::string_view reason(WindowGap gap) {
  switch (gap) {
    case WindowGap::Unseen:
    // Both of these states leave no reason to report, so they share the empty text.
    case WindowGap::NoGap: return "";
    case WindowGap::Closed: return "closed";
    case WindowGap::Minimised: return "minimised";
    case WindowGap::Hidden: return "hidden";
    case WindowGap::TooSmall: return "smaller than 16 pixels";
    case WindowGap::OffMonitor: return "off its monitor";
  }
  // A gap value outside the enumerators also gets no reason.
  return "";
}

}  // namespace velto::media
