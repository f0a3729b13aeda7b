// The conversion stage of the duplication capture: a BGRA input texture
// turned into NV12 of the encode size by the video processor, a ring of six
// output textures the encoder can read directly, a staging texture for the
// read-back, and BGRA pictures from memory taken onto the device.

#include <cstring>

#include <fmt/format.h>

#include "media/convert.hpp"
#include "media/display.hpp"

namespace velto::media {

namespace {

using platform::D3d11Texture2DDesc;
using platform::DxgiFormat;
using platform::WinError;

// Formats a failed call as "Call: error" for this file's std::string errors.
std::string call_failed(std::string_view call, const WinError& error) { return fmt::format("{}: {}", call, error); }

// The bind flags of an output texture, best first: the encoder reads the
// first set straight from the ring.
constexpr std::array<std::uint32_t, 4> nv12_out_bind_flags{
    platform::d3d11_bind::video_encoder | platform::d3d11_bind::render_target | platform::d3d11_bind::shader_resource,
    platform::d3d11_bind::video_encoder | platform::d3d11_bind::render_target,
    platform::d3d11_bind::render_target | platform::d3d11_bind::shader_resource,
    platform::d3d11_bind::render_target,
};

// Every field not set here keeps the D3d11Texture2DDesc default; callers add bind flags, usage and
// CPU access as needed.
D3d11Texture2DDesc texture_desc(std::uint32_t w, std::uint32_t h, DxgiFormat format) {
  D3d11Texture2DDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = format;
  return desc;
}

}  // namespace

// Each of the six slots tries the bind-flag sets in order and keeps the first texture made.
// last_error holds the error of the last call that failed. "null" is reported when every call
// succeeded but gave no texture.
std::expected<void, std::string> D3d11DxgiCapturer::create_textures() {
  // The size comes from out_size_, so build must set it first.
  const auto [w, h] = out_size_;
  for (auto& slot : nv12_out_) {
    std::optional<WinError> last_error;
    for (const std::uint32_t bind : nv12_out_bind_flags) {
      auto desc = texture_desc(w, h, DxgiFormat::Nv12);
      desc.bind_flags = bind;
      auto texture = device_->create_texture_2d(desc);
      if (texture && *texture) {
        slot = *texture;
        break;
      }
      if (!texture) last_error = texture.error();
    }
    if (!slot) {
      return std::unexpected(
          fmt::format("CreateTexture2D(NV12 out): {}", last_error ? last_error->message() : std::string("null")));
    }
  }
  // The staging texture matches the ring entries, so read_nv12 can copy any of them into it whole.
  auto desc = texture_desc(w, h, DxgiFormat::Nv12);
  desc.usage = platform::D3d11Usage::Staging;
  desc.cpu_access_flags = platform::d3d11_cpu_access_read;
  auto staging = device_->create_texture_2d(desc);
  if (!staging) return std::unexpected(call_failed("CreateTexture2D(NV12 staging)", staging.error()));
  // Reading back needs the texture; a call that made none counts as failed.
  if (!*staging) return std::unexpected(std::string("CreateTexture2D(NV12 staging): null"));
  staging_nv12_ = *staging;
  return {};
}

// The input size varies, while the output is always the encode size. Views are made on all six
// ring textures, so create_textures must have run first.
std::expected<D3d11DxgiCapturer::Processor, std::string> D3d11DxgiCapturer::create_video_processor(
    std::uint32_t in_width, std::uint32_t in_height) {
  platform::D3d11VideoProcessorContentDesc content;
  content.input_frame_format = platform::D3d11FrameFormat::Progressive;
  // Input and output rates are both fps_/1, so the processor does no rate conversion.
  content.input_frame_rate = {fps_, 1};
  content.input_width = in_width;
  content.input_height = in_height;
  content.output_frame_rate = {fps_, 1};
  content.output_width = out_size_.first;
  content.output_height = out_size_.second;
  content.usage = platform::D3d11VideoUsage::OptimalSpeed;

  Processor out;
  auto enumerator = video_device_->create_video_processor_enumerator(content);
  // A call that succeeds but gives no object is reported as a plain failure.
  if (!enumerator || !*enumerator) {
    return std::unexpected(
        call_failed("CreateVideoProcessorEnumerator",
                    enumerator ? platform::hresult_error(platform::hresult::fail) : enumerator.error()));
  }
  out.enumerator = *enumerator;
  auto processor = video_device_->create_video_processor(out.enumerator, 0);
  if (!processor || !*processor) {
    return std::unexpected(call_failed(
        "CreateVideoProcessor", processor ? platform::hresult_error(platform::hresult::fail) : processor.error()));
  }
  out.processor = *processor;
  for (std::size_t i = 0; i < nv12_ring_size; ++i) {
    auto view = video_device_->create_video_processor_output_view(nv12_out_[i], out.enumerator,
                                                                  platform::D3d11VideoProcessorOutputViewDesc{0});
    if (!view || !*view) {
      return std::unexpected(call_failed("CreateVideoProcessorOutputView",
                                         view ? platform::hresult_error(platform::hresult::fail) : view.error()));
    }
    out.out_views[i] = *view;
  }
  return out;
}

std::expected<void, MediaError> D3d11DxgiCapturer::set_input_size(std::uint32_t width, std::uint32_t height) {
  // All or nothing: the old processor and input texture stay until every new object exists.
  auto processor = create_video_processor(width, height);
  if (!processor) return std::unexpected(MediaError::message(processor.error()));
  auto desc = texture_desc(width, height, DxgiFormat::B8G8R8A8Unorm);
  desc.bind_flags = platform::d3d11_bind::shader_resource;
  auto texture = device_->create_texture_2d(desc);
  if (!texture) return std::unexpected(MediaError::message(call_failed("CreateTexture2D(gpu_bgra)", texture.error())));
  std::shared_ptr<platform::D3d11VideoProcessorInputView> in_view;
  // A call that succeeds with a null texture leaves in_view null. convert_nv12 then fails with "no
  // VideoProcessorInputView", and acquire_frame, which checks gpu_bgra_tex_, copies nothing.
  if (*texture) {
    auto view = video_device_->create_video_processor_input_view(*texture, processor->enumerator,
                                                                 platform::D3d11VideoProcessorInputViewDesc{0, 0, 0});
    if (!view) {
      return std::unexpected(MediaError::message(call_failed("CreateVideoProcessorInputView", view.error())));
    }
    in_view = *view;
  }
  // Members change only here, after every new object exists.
  gpu_bgra_size_ = {width, height};
  gpu_bgra_tex_ = *texture;
  vp_ = std::move(*processor);
  vp_in_view_ = std::move(in_view);
  return {};
}

std::expected<void, MediaError> D3d11DxgiCapturer::convert_nv12() {
  if (!vp_.processor) return std::unexpected(MediaError::message("no VideoProcessor"));
  if (!vp_in_view_) return std::unexpected(MediaError::message("no VideoProcessorInputView"));
  // The blt writes the entry after the current one, so the texture current_nv12() returns is not
  // written. out_index_ advances only on success; for example, index 5 wraps to 0.
  const std::size_t next = (out_index_ + 1) % vp_.out_views.size();
  // One enabled stream, reading the BGRA input texture through its view.
  const platform::D3d11VideoProcessorStream stream{true, 0, 0, vp_in_view_};
  if (auto blt = video_context_->video_processor_blt(vp_.processor, vp_.out_views[next], 0, std::span(&stream, 1));
      !blt) {
    return std::unexpected(MediaError::message(call_failed("VideoProcessorBlt", blt.error())));
  }
  out_index_ = next;
  has_frame_ = true;
  return {};
}

std::expected<void, MediaError> D3d11DxgiCapturer::read_nv12(std::span<std::uint8_t> dst) {
  const std::size_t w = out_size_.first, h = out_size_.second;
  // The Y plane plus the half-height chroma plane. For example, 1280x720 needs 1280 × 1080 =
  // 1,382,400 bytes.
  const std::size_t need = w * (h + h / 2);
  // The copy and the map happen before `dst` is checked. Every path after a successful map reaches
  // the unmap below.
  context_->copy_subresource_region(staging_nv12_, 0, 0, 0, 0, nv12_out_[out_index_], 0,
                                    platform::D3d11Box{0, 0, 0, out_size_.first, out_size_.second, 1});
  auto mapped = context_->map(staging_nv12_, 0, platform::D3d11Map::Read, 0);
  if (!mapped) return std::unexpected(MediaError::message(call_failed("Map(staging_nv12)", mapped.error())));
  // A picture that cannot be read whole is an error: the caller would
  // otherwise encode whatever the buffer held before.
  std::expected<void, MediaError> result;
  const std::size_t p = mapped->row_pitch;
  if (mapped->data == nullptr) {
    result = std::unexpected(MediaError::message("Map(staging_nv12): no data"));
  } else if (dst.size() < need) {
    result = std::unexpected(
        MediaError::message(fmt::format("read_nv12: destination of {} bytes, {} needed", dst.size(), need)));
  } else if (p < w) {
    result = std::unexpected(MediaError::message(fmt::format("read_nv12: row pitch {} below width {}", p, w)));
  } else if (p == w) {
    std::memcpy(dst.data(), mapped->data, need);
  } else {
    const std::uint8_t* src = mapped->data;
    std::uint8_t* out = dst.data();
    for (std::size_t row = 0; row < h; ++row) std::memcpy(out + row * w, src + row * p, w);
    // The chroma plane starts after h rows of pitch p. Each interleaved U, V row is w bytes, and
    // there are h/2 of them.
    const std::uint8_t* chroma = src + h * p;
    out += w * h;
    for (std::size_t row = 0; row < h / 2; ++row) std::memcpy(out + row * w, chroma + row * p, w);
  }
  context_->unmap(staging_nv12_, 0);
  return result;
}

std::expected<std::shared_ptr<platform::D3d11Texture2D>, MediaError> D3d11DxgiCapturer::upload_bgra(
    std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  const auto need = bgra_size(width, height);
  // A size bgra_size cannot give, or fewer bytes than it needs, is refused before anything on the
  // device changes.
  if (!need || bgra.size() < *need) return std::unexpected(MediaError::message("BGRA buffer too small"));
  // The processor and input texture are rebuilt only when the size differs from the last input.
  if (gpu_bgra_size_ != std::pair{width, height}) {
    if (auto sized = set_input_size(width, height); !sized) return std::unexpected(sized.error());
  }
  if (!gpu_bgra_tex_) return std::unexpected(MediaError::message("no gpu_bgra_tex"));
  // Rows are tightly packed at 4 bytes per pixel; only the first `need` bytes of `bgra` are sent.
  context_->update_subresource(gpu_bgra_tex_, 0, bgra.first(*need), 4 * width, static_cast<std::uint32_t>(*need));
  if (auto converted = convert_nv12(); !converted) return std::unexpected(converted.error());
  // Returns the ring entry convert_nv12 just wrote.
  return nv12_out_[out_index_];
}

}  // namespace velto::media
