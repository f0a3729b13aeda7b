#pragma once
// The Direct3D 11 video processor as the colour conversion uses it: a BGRA
// input view scaled and converted onto an NV12 output view in one pass.
//
// With nothing set on the processor or its stream, the whole input is
// scaled onto the whole output without keeping the aspect ratio.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/d3d11.hpp"
#include "platform/win_error.hpp"

namespace velto::platform {

enum class D3d11FrameFormat : std::uint32_t {
  Progressive = 0,
};

enum class D3d11VideoUsage : std::uint32_t {
  PlaybackNormal = 0,
  OptimalSpeed = 1,
  OptimalQuality = 2,
};

struct DxgiRational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

// D3D11_VIDEO_PROCESSOR_CONTENT_DESC.
struct D3d11VideoProcessorContentDesc {
  D3d11FrameFormat input_frame_format = D3d11FrameFormat::Progressive;
  DxgiRational input_frame_rate;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  DxgiRational output_frame_rate;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  D3d11VideoUsage usage = D3d11VideoUsage::PlaybackNormal;
};

// D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC of a 2-D texture.
struct D3d11VideoProcessorInputViewDesc {
  std::uint32_t fourcc = 0;
  std::uint32_t mip_slice = 0;
  std::uint32_t array_slice = 0;
};

// D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC of a 2-D texture.
struct D3d11VideoProcessorOutputViewDesc {
  std::uint32_t mip_slice = 0;
};

// ID3D11VideoProcessorEnumerator: what a processor is made for.
class D3d11VideoProcessorEnumerator {
 public:
  virtual ~D3d11VideoProcessorEnumerator() = default;
  virtual D3d11VideoProcessorContentDesc content_desc() const = 0;
};

class D3d11VideoProcessor {
 public:
  virtual ~D3d11VideoProcessor() = default;
};

class D3d11VideoProcessorInputView {
 public:
  virtual ~D3d11VideoProcessorInputView() = default;
};

class D3d11VideoProcessorOutputView {
 public:
  virtual ~D3d11VideoProcessorOutputView() = default;
};

// D3D11_VIDEO_PROCESSOR_STREAM without past, future or right-eye surfaces.
struct D3d11VideoProcessorStream {
  bool enable = false;
  std::uint32_t output_index = 0;
  std::uint32_t input_frame_or_field = 0;
  std::shared_ptr<D3d11VideoProcessorInputView> input_surface;
};

// ID3D11VideoDevice.
class D3d11VideoDevice {
 public:
  virtual ~D3d11VideoDevice() = default;
  virtual std::expected<std::shared_ptr<D3d11VideoProcessorEnumerator>, WinError> create_video_processor_enumerator(
      const D3d11VideoProcessorContentDesc& desc) = 0;
  virtual std::expected<std::shared_ptr<D3d11VideoProcessor>, WinError> create_video_processor(
      const std::shared_ptr<D3d11VideoProcessorEnumerator>& enumerator, std::uint32_t rate_conversion_index) = 0;
  // A view of a texture the processor reads (BGRA).
  virtual std::expected<std::shared_ptr<D3d11VideoProcessorInputView>, WinError> create_video_processor_input_view(
      const std::shared_ptr<D3d11Resource>& resource, const std::shared_ptr<D3d11VideoProcessorEnumerator>& enumerator,
      const D3d11VideoProcessorInputViewDesc& desc) = 0;
  // A view of a texture the processor writes (NV12, bound as a render target).
  virtual std::expected<std::shared_ptr<D3d11VideoProcessorOutputView>, WinError> create_video_processor_output_view(
      const std::shared_ptr<D3d11Resource>& resource, const std::shared_ptr<D3d11VideoProcessorEnumerator>& enumerator,
      const D3d11VideoProcessorOutputViewDesc& desc) = 0;
};

// ID3D11VideoContext.
class D3d11VideoContext {
 public:
  virtual ~D3d11VideoContext() = default;
  // VideoProcessorBlt: the enabled streams drawn onto the output view.
  virtual std::expected<void, WinError> video_processor_blt(
      const std::shared_ptr<D3d11VideoProcessor>& processor,
      const std::shared_ptr<D3d11VideoProcessorOutputView>& output, std::uint32_t output_frame,
      std::span<const D3d11VideoProcessorStream> streams) = 0;
};

}  // namespace velto::platform
