// OpenH264's decoder; kept out of the files that include x264.h, whose
// enumerators have the same names.
#include "tests/support/media/h264_decoder.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <stdexcept>

namespace velto::test {

// Holds the OpenH264 decoder handle that the constructor fills; picture() turns one decode result
// into a DecodedPicture that carries the width, height and luma only.
struct H264Decoder::Impl {
  ISVCDecoder* decoder = nullptr;

  static std::optional<DecodedPicture> picture(unsigned char* planes[3], const SBufferInfo& info) {
    // A buffer status of 1 means a picture came out of this call; any other value yields nothing.
    // No picture is an ordinary result because the decoder may hold one back.
    if (info.iBufferStatus != 1) return std::nullopt;
    const auto& buffer = info.UsrData.sSystemBuffer;
    DecodedPicture out;
    out.width = buffer.iWidth;
    out.height = buffer.iHeight;
    out.luma.resize(static_cast<std::size_t>(out.width) * out.height);
    // The copy goes row by row because the decoder's Y stride can be wider than the picture. Each
    // row keeps only `width` bytes, so the luma has no gaps. The U and V planes are not copied.
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(out.luma.data() + static_cast<std::size_t>(y) * out.width,
                  planes[0] + static_cast<std::size_t>(y) * buffer.iStride[0], static_cast<std::size_t>(out.width));
    }
    return out;
  }
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
  if (WelsCreateDecoder(&impl_->decoder) != 0 || impl_->decoder == nullptr) {
    throw std::runtime_error("WelsCreateDecoder failed");
  }
  // Silences the decoder's own logging before Initialize.
  int trace = WELS_LOG_QUIET;
  impl_->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // Error concealment is off, so a damaged unit shows up as an error state rather than being
  // hidden.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (impl_->decoder->Initialize(&param) != 0) throw std::runtime_error("ISVCDecoder::Initialize failed");
}

H264Decoder::~H264Decoder() {
  if (impl_->decoder) {
    impl_->decoder->Uninitialize();
    WelsDestroyDecoder(impl_->decoder);
  }
}

std::optional<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> unit, bool& ok) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto state = impl_->decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  // `ok` is set from the decoder's state alone, and a picture is still returned when one came out.
  ok = state == dsErrorFree;
  return Impl::picture(planes, info);
}

std::optional<DecodedPicture> H264Decoder::flush() {
  int end = 1;
  // Marks the end of the stream so that FlushFrame gives up the picture still held back.
  impl_->decoder->SetOption(DECODER_OPTION_END_OF_STREAM, &end);
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  impl_->decoder->FlushFrame(planes, &info);
  return Impl::picture(planes, info);
}

// Any error makes the whole result nothing, and the pictures gathered up to that point are
// dropped. With no units, only what flush() yields can be in the vector.
std::optional<std::vector<DecodedPicture>> decode_all(const std::vector<std::vector<std::uint8_t>>& units) {
  H264Decoder decoder;
  std::vector<DecodedPicture> out;
  for (const auto& unit : units) {
    bool ok = false;
    auto picture = decoder.decode(unit, ok);
    if (!ok) return std::nullopt;
    if (picture) out.push_back(std::move(*picture));
  }
  if (auto last = decoder.flush()) out.push_back(std::move(*last));
  return out;
}

}  // namespace velto::test
