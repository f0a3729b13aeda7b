#include "platform/cpu_d3d11.hpp"

#include <atomic>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "platform/pixel_copy.hpp"

namespace velto::platform {

namespace {

// Names used in the call text recorded by the gate; a value outside the enum reads "?".
std::string_view format_name(DxgiFormat format) {
  switch (format) {
    case DxgiFormat::B8G8R8A8Unorm: return "B8G8R8A8_UNORM";
    case DxgiFormat::Nv12: return "NV12";
    case DxgiFormat::Unknown: return "UNKNOWN";
  }
  return "?";
}

std::unexpected<WinError> failure(HResult hr) { return std::unexpected(hresult_error(hr)); }

// Accepts only single-mip, single-slice, unsampled textures of BGRA or NV12 with both sides from 1
// to max_texture_side. Default usage must have no CPU access; staging needs CPU access and no bind
// flags; any other usage is refused. For example, an NV12 texture of 641 × 480 is refused because
// of its odd width.
bool supported(const D3d11Texture2DDesc& d) {
  if (d.width == 0 || d.height == 0 || d.width > max_texture_side || d.height > max_texture_side) return false;
  if (d.mip_levels != 1 || d.array_size != 1 || d.sample_count != 1 || d.sample_quality != 0) return false;
  if (d.format != DxgiFormat::B8G8R8A8Unorm && d.format != DxgiFormat::Nv12) return false;
  // NV12 is made of 2 × 2 blocks.
  if (d.format == DxgiFormat::Nv12 && (d.width % 2 != 0 || d.height % 2 != 0)) return false;
  switch (d.usage) {
    case D3d11Usage::Default: return d.cpu_access_flags == 0;
    case D3d11Usage::Staging: return d.bind_flags == 0 && d.cpu_access_flags != 0;
    default: return false;
  }
}

// Only keeps the description it was made from, for content_desc to give back.
class CpuVideoProcessorEnumerator final : public D3d11VideoProcessorEnumerator {
 public:
  explicit CpuVideoProcessorEnumerator(const D3d11VideoProcessorContentDesc& desc) : desc_(desc) {}
  D3d11VideoProcessorContentDesc content_desc() const override { return desc_; }

 private:
  D3d11VideoProcessorContentDesc desc_;
};

// The processor object that VideoProcessorBlt casts back to; it is made only for rate conversion
// index 0.
class CpuVideoProcessor final : public D3d11VideoProcessor {
 public:
  // Stretched input of the output's size, kept between calls.
  std::vector<std::uint8_t> scratch;
};

// Holds the texture the view was made for; VideoProcessorBlt reads the source pixels through it.
class CpuInputView final : public D3d11VideoProcessorInputView {
 public:
  explicit CpuInputView(std::shared_ptr<CpuTexture> texture) : texture(std::move(texture)) {}
  std::shared_ptr<CpuTexture> texture;
};

// Holds the NV12 texture the view was made for; VideoProcessorBlt writes into it.
class CpuOutputView final : public D3d11VideoProcessorOutputView {
 public:
  explicit CpuOutputView(std::shared_ptr<CpuTexture> texture) : texture(std::move(texture)) {}
  std::shared_ptr<CpuTexture> texture;
};

// What the device, its context and its video interfaces share.
struct DeviceState {
  // The BGRA to NV12 function, which gets separate luma and chroma pointers; create_device copies
  // in the one given to CpuD3d11.
  Nv12Converter converter = nullptr;
  std::shared_ptr<CallGate> gate;
  // Holds ok until mark_removed stores a failing HResult; it is atomic so that removed() and enter
  // can read it without the mutex.
  std::atomic<HResult> removed_reason{hresult::ok};
  // Serialises pixel reads and writes of the context and video context, and the mapped flag of
  // textures.
  std::mutex context_mutex;

  // The planned failure of a call, or the removal every call answers.
  template <typename Text>
  std::optional<WinError> enter(std::string_view call, Text&& text) {
    // The gate is asked first, so a planned failure wins over a removal. `text` is a callable, so
    // the call string is only formatted when a gate exists.
    if (gate) {
      if (auto e = gate->enter(call, text())) return e;
    }
    // Whatever failing reason was stored, the answer is always DXGI device removed.
    if (!succeeded(removed_reason.load())) return hresult_error(dxgi_error::device_removed);
    return std::nullopt;
  }
};

// Null when the resource is not a CpuTexture, which every caller treats as a bad argument.
std::shared_ptr<CpuTexture> texture_of(const std::shared_ptr<D3d11Resource>& r) {
  return std::dynamic_pointer_cast<CpuTexture>(r);
}

// Copies the block of `src` from (sx, sy), w × h pixels, to (dx, dy) of
// `dst`; NV12 coordinates and sizes are even, and its chroma rows follow.
void copy_block(const CpuTexture& dst, std::uint32_t dx, std::uint32_t dy, const CpuTexture& src, std::uint32_t sx,
                std::uint32_t sy, std::uint32_t w, std::uint32_t h) {
  // NV12 luma takes one byte per pixel and BGRA four; the same count is used for both textures.
  const std::size_t bpp = src.desc().format == DxgiFormat::Nv12 ? 1 : 4;
  const std::size_t bytes = w * bpp;
  for (std::uint32_t row = 0; row < h; ++row) {
    // Each row is addressed with each texture's own row pitch, so source and destination may
    // differ in padding.
    std::memcpy(dst.pixels() + std::size_t{dy + row} * dst.row_pitch() + dx * bpp,
                src.pixels() + std::size_t{sy + row} * src.row_pitch() + sx * bpp, bytes);
  }
  // The NV12 chroma plane begins right after the last luma row. Each chroma row holds w bytes of
  // interleaved pairs at half the row index, so a block at dy = 4 with h = 8 writes chroma rows 2
  // to 5.
  if (bpp == 1) {
    const std::uint8_t* sc = src.pixels() + std::size_t{src.desc().height} * src.row_pitch();
    std::uint8_t* dc = dst.pixels() + std::size_t{dst.desc().height} * dst.row_pitch();
    for (std::uint32_t row = 0; row < h / 2; ++row) {
      std::memcpy(dc + std::size_t{dy / 2 + row} * dst.row_pitch() + dx,
                  sc + std::size_t{sy / 2 + row} * src.row_pitch() + sx, bytes);
    }
  }
}

class CpuVideoDevice final : public D3d11VideoDevice {
 public:
  explicit CpuVideoDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  // After the gate, a zero or oversized side of either the input or the output answers
  // invalid_arg; otherwise the description is kept.
  std::expected<std::shared_ptr<D3d11VideoProcessorEnumerator>, WinError> create_video_processor_enumerator(
      const D3d11VideoProcessorContentDesc& d) override {
    if (auto e = state_->enter("CreateVideoProcessorEnumerator", [&] {
          return fmt::format("CreateVideoProcessorEnumerator({}x{} {}/{} -> {}x{} {}/{}, usage {})", d.input_width,
                             d.input_height, d.input_frame_rate.numerator, d.input_frame_rate.denominator,
                             d.output_width, d.output_height, d.output_frame_rate.numerator,
                             d.output_frame_rate.denominator, static_cast<std::uint32_t>(d.usage));
        })) {
      return std::unexpected(*e);
    }
    if (d.input_width == 0 || d.input_height == 0 || d.output_width == 0 || d.output_height == 0 ||
        d.input_width > max_texture_side || d.input_height > max_texture_side || d.output_width > max_texture_side ||
        d.output_height > max_texture_side) {
      return failure(hresult::invalid_arg);
    }
    return std::make_shared<CpuVideoProcessorEnumerator>(d);
  }

  std::expected<std::shared_ptr<D3d11VideoProcessor>, WinError> create_video_processor(
      const std::shared_ptr<D3d11VideoProcessorEnumerator>& enumerator, std::uint32_t rate_conversion_index) override {
    if (auto e = state_->enter("CreateVideoProcessor",
                               [&] { return fmt::format("CreateVideoProcessor({})", rate_conversion_index); })) {
      return std::unexpected(*e);
    }
    // Only rate conversion index 0 is supported.
    if (!enumerator || rate_conversion_index != 0) return failure(hresult::invalid_arg);
    return std::make_shared<CpuVideoProcessor>();
  }

  std::expected<std::shared_ptr<D3d11VideoProcessorInputView>, WinError> create_video_processor_input_view(
      const std::shared_ptr<D3d11Resource>& resource, const std::shared_ptr<D3d11VideoProcessorEnumerator>& enumerator,
      const D3d11VideoProcessorInputViewDesc& desc) override {
    // The texture is looked up before the gate so that the call text can name its format.
    auto texture = texture_of(resource);
    if (auto e = state_->enter("CreateVideoProcessorInputView", [&] {
          return fmt::format("CreateVideoProcessorInputView({}, fourcc {})",
                             texture ? format_name(texture->desc().format) : "?", desc.fourcc);
        })) {
      return std::unexpected(*e);
    }
    // Input views exist only over default-usage BGRA textures, with fourcc 0 and mip and array
    // slice 0.
    if (!texture || !enumerator || texture->desc().format != DxgiFormat::B8G8R8A8Unorm ||
        texture->desc().usage != D3d11Usage::Default || desc.fourcc != 0 || desc.mip_slice != 0 ||
        desc.array_slice != 0) {
      return failure(hresult::invalid_arg);
    }
    return std::make_shared<CpuInputView>(std::move(texture));
  }

  std::expected<std::shared_ptr<D3d11VideoProcessorOutputView>, WinError> create_video_processor_output_view(
      const std::shared_ptr<D3d11Resource>& resource, const std::shared_ptr<D3d11VideoProcessorEnumerator>& enumerator,
      const D3d11VideoProcessorOutputViewDesc& desc) override {
    auto texture = texture_of(resource);
    if (auto e = state_->enter("CreateVideoProcessorOutputView", [&] {
          return fmt::format("CreateVideoProcessorOutputView({})", texture ? format_name(texture->desc().format) : "?");
        })) {
      return std::unexpected(*e);
    }
    // Output views exist only over NV12 textures bound as render targets, at mip slice 0.
    if (!texture || !enumerator || texture->desc().format != DxgiFormat::Nv12 ||
        (texture->desc().bind_flags & d3d11_bind::render_target) == 0 || desc.mip_slice != 0) {
      return failure(hresult::invalid_arg);
    }
    return std::make_shared<CpuOutputView>(std::move(texture));
  }

 private:
  std::shared_ptr<DeviceState> state_;
};

class CpuVideoContext final : public D3d11VideoContext {
 public:
  explicit CpuVideoContext(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  std::expected<void, WinError> video_processor_blt(const std::shared_ptr<D3d11VideoProcessor>& processor,
                                                    const std::shared_ptr<D3d11VideoProcessorOutputView>& output,
                                                    std::uint32_t output_frame,
                                                    std::span<const D3d11VideoProcessorStream> streams) override {
    if (auto e = state_->enter("VideoProcessorBlt", [&] {
          return fmt::format("VideoProcessorBlt({}, {} streams)", output_frame, streams.size());
        })) {
      return std::unexpected(*e);
    }
    auto* vp = dynamic_cast<CpuVideoProcessor*>(processor.get());
    auto* out = dynamic_cast<CpuOutputView*>(output.get());
    // Exactly one stream and output frame 0 are supported; anything else answers invalid_arg.
    if (vp == nullptr || out == nullptr || streams.size() != 1 || output_frame != 0) {
      return failure(hresult::invalid_arg);
    }
    const auto& stream = streams.front();
    auto* in = dynamic_cast<CpuInputView*>(stream.input_surface.get());
    if (in == nullptr) return failure(hresult::invalid_arg);
    // A disabled stream draws nothing.
    if (!stream.enable) return {};

    // The lock covers the scratch buffer and both textures for the whole draw, the stretch
    // included.
    std::lock_guard lock(state_->context_mutex);
    const CpuTexture& src = *in->texture;
    const CpuTexture& dst = *out->texture;
    const std::uint32_t w = dst.desc().width, h = dst.desc().height;
    const std::uint8_t* bgra = src.pixels();
    std::size_t pitch = src.row_pitch();
    // The input is stretched only when its size differs from the output's; at the same size it is
    // converted straight from the input texture with that texture's pitch.
    if (src.desc().width != w || src.desc().height != h) {
      try {
        // The scratch buffer is w × h × 4 bytes, tightly packed: a 1280 × 720 output needs 3686400
        // bytes. A failed allocation answers out_of_memory.
        vp->scratch.resize(std::size_t{w} * h * 4);
      } catch (const std::bad_alloc&) {
        return failure(hresult::out_of_memory);
      }
      const auto sw = static_cast<std::int32_t>(src.desc().width), sh = static_cast<std::int32_t>(src.desc().height);
      stretch_pixels(SourcePixels{src.pixels(), Rect{0, 0, sw, sh}, src.row_pitch()}, 0, 0, sw, sh,
                     TargetPixels{vp->scratch.data(), static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                  std::size_t{w} * 4},
                     0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));
      bgra = vp->scratch.data();
      pitch = std::size_t{w} * 4;
    }
    // Luma goes to the start of the NV12 texture and chroma goes h rows further on, both with the
    // destination's row pitch.
    state_->converter(bgra, pitch, w, h, dst.pixels(), dst.pixels() + std::size_t{h} * dst.row_pitch(),
                      dst.row_pitch());
    return {};
  }

 private:
  std::shared_ptr<DeviceState> state_;
};

class CpuDeviceImpl final : public CpuDevice {
 public:
  explicit CpuDeviceImpl(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  std::expected<std::shared_ptr<D3d11Texture2D>, WinError> create_texture_2d(const D3d11Texture2DDesc& d) override {
    if (auto e = state_->enter("CreateTexture2D", [&] {
          return fmt::format("CreateTexture2D({}x{} {} usage={} bind=0x{:X} cpu=0x{:X})", d.width, d.height,
                             format_name(d.format), static_cast<std::uint32_t>(d.usage), d.bind_flags,
                             d.cpu_access_flags);
        })) {
      // A planned "failure" that reads S_OK answers success without a texture.
      if (e->code == 0) return std::shared_ptr<D3d11Texture2D>();
      return std::unexpected(*e);
    }
    // An unsupported description answers invalid_arg and a failed allocation answers
    // out_of_memory.
    if (!supported(d)) return failure(hresult::invalid_arg);
    auto texture = CpuTexture::allocate(d);
    if (!texture) return failure(hresult::out_of_memory);
    return texture;
  }

  // Not gated, so the removal reason can still be read after the device is removed.
  HResult get_device_removed_reason() override { return state_->removed_reason.load(); }

  // Has no effect beyond the gate and the removal check.
  std::expected<void, WinError> set_multithread_protected(bool on) override {
    if (auto e = state_->enter("SetMultithreadProtected",
                               [&] { return fmt::format("SetMultithreadProtected({})", on ? "TRUE" : "FALSE"); })) {
      return std::unexpected(*e);
    }
    return {};
  }

  // Each query makes a new video device over the same shared state.
  std::expected<std::shared_ptr<D3d11VideoDevice>, WinError> query_video_device() override {
    if (auto e = state_->enter("QueryInterface", [] { return std::string("QueryInterface(ID3D11VideoDevice)"); })) {
      return std::unexpected(*e);
    }
    return std::make_shared<CpuVideoDevice>(state_);
  }

  // Any failing reason makes removed() true and every gated call on the device, context and video
  // interfaces fail. Storing a success undoes it.
  void mark_removed(HResult reason) override { state_->removed_reason.store(reason); }
  bool removed() const override { return !succeeded(state_->removed_reason.load()); }

 private:
  std::shared_ptr<DeviceState> state_;
};

class CpuContext final : public D3d11DeviceContext {
 public:
  explicit CpuContext(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  // Returns nothing, like the D3D call, so a gate failure, a removal or any bad argument makes it
  // return without copying or reporting.
  void copy_subresource_region(const std::shared_ptr<D3d11Resource>& dst, std::uint32_t dst_subresource,
                               std::uint32_t x, std::uint32_t y, std::uint32_t z,
                               const std::shared_ptr<D3d11Resource>& src, std::uint32_t src_subresource,
                               const std::optional<D3d11Box>& box) override {
    if (state_->enter("CopySubresourceRegion", [&] {
          return box ? fmt::format("CopySubresourceRegion({}, {}, {}, box {} {} {} {})", x, y, z, box->left, box->top,
                                   box->right, box->bottom)
                     : fmt::format("CopySubresourceRegion({}, {}, {}, whole)", x, y, z);
        })) {
      return;
    }
    auto d = texture_of(dst);
    auto s = texture_of(src);
    if (!d || !s || dst_subresource != 0 || src_subresource != 0 || z != 0) return;
    if (d->desc().format != s->desc().format) return;
    // Without a box the whole source is copied.
    const D3d11Box b = box.value_or(D3d11Box{0, 0, 0, s->desc().width, s->desc().height, 1});
    // The box is half-open and must have front 0 and back 1: box {10, 20, 0, 110, 70, 1} copies
    // 100 × 50 pixels from (10, 20).
    if (b.right <= b.left || b.bottom <= b.top || b.front != 0 || b.back != 1) return;
    if (b.right > s->desc().width || b.bottom > s->desc().height) return;
    const std::uint32_t w = b.right - b.left, h = b.bottom - b.top;
    // The sums are widened to 64 bits so that x + w cannot wrap past the width check.
    if (std::uint64_t{x} + w > d->desc().width || std::uint64_t{y} + h > d->desc().height) return;
    // For NV12, every position and size must be even so that each 2 × 2 chroma block is copied
    // whole.
    if (s->desc().format == DxgiFormat::Nv12 && ((x | y | b.left | b.top | w | h) & 1) != 0) return;
    std::lock_guard lock(state_->context_mutex);
    copy_block(*d, x, y, *s, b.left, b.top, w, h);
  }

  // Copies only between two distinct textures of the same size and format; otherwise it silently
  // does nothing. An NV12 copy includes the chroma plane.
  void copy_resource(const std::shared_ptr<D3d11Resource>& dst, const std::shared_ptr<D3d11Resource>& src) override {
    if (state_->enter("CopyResource", [] { return std::string("CopyResource"); })) return;
    auto d = texture_of(dst);
    auto s = texture_of(src);
    if (!d || !s || d == s) return;
    const auto dd = d->desc(), sd = s->desc();
    if (dd.width != sd.width || dd.height != sd.height || dd.format != sd.format) return;
    std::lock_guard lock(state_->context_mutex);
    copy_block(*d, 0, 0, *s, 0, 0, sd.width, sd.height);
  }

  // Copies rows() rows of row_bytes() each from `data`, stepping by the caller's row_pitch; for
  // NV12 the chroma rows are part of that count.
  void update_subresource(const std::shared_ptr<D3d11Resource>& dst, std::uint32_t subresource,
                          std::span<const std::uint8_t> data, std::uint32_t row_pitch,
                          std::uint32_t depth_pitch) override {
    if (state_->enter("UpdateSubresource", [&] {
          return fmt::format("UpdateSubresource({} bytes, pitch {}, depth {})", data.size(), row_pitch, depth_pitch);
        })) {
      return;
    }
    auto d = texture_of(dst);
    if (!d || subresource != 0) return;
    const std::uint32_t bytes = d->row_bytes();
    const std::uint32_t rows = d->rows();
    // The last row needs only row_bytes, not a whole pitch: BGRA 100 × 10 with pitch 512 needs 512
    // × 9 + 400 = 5008 bytes.
    if (row_pitch < bytes || data.size() < std::uint64_t{row_pitch} * (rows - 1) + bytes) return;
    std::lock_guard lock(state_->context_mutex);
    for (std::uint32_t row = 0; row < rows; ++row) {
      std::memcpy(d->pixels() + std::size_t{row} * d->row_pitch(), data.data() + std::size_t{row} * row_pitch, bytes);
    }
  }

  // Only read maps of CPU-readable staging textures are allowed. The result gives the pixels, the
  // row pitch and a depth pitch of row pitch × rows.
  std::expected<D3d11MappedSubresource, WinError> map(const std::shared_ptr<D3d11Resource>& resource,
                                                      std::uint32_t subresource, D3d11Map type,
                                                      std::uint32_t flags) override {
    if (auto e = state_->enter("Map", [&] {
          return fmt::format("Map({}, {}, {})", subresource, static_cast<std::uint32_t>(type), flags);
        })) {
      return std::unexpected(*e);
    }
    auto t = texture_of(resource);
    if (!t || subresource != 0 || t->desc().usage != D3d11Usage::Staging ||
        (t->desc().cpu_access_flags & d3d11_cpu_access_read) == 0 || type != D3d11Map::Read) {
      return failure(hresult::invalid_arg);
    }
    std::lock_guard lock(state_->context_mutex);
    // The flag is tested and set under the lock, so two maps of one texture cannot both succeed
    // before an unmap.
    if (t->mapped) return failure(hresult::invalid_arg);
    t->mapped = true;
    return D3d11MappedSubresource{t->pixels(), t->row_pitch(), t->row_pitch() * t->rows()};
  }

  // Clears the flag even when the texture was not mapped; a gate failure or removal leaves it
  // mapped.
  void unmap(const std::shared_ptr<D3d11Resource>& resource, std::uint32_t subresource) override {
    if (state_->enter("Unmap", [&] { return fmt::format("Unmap({})", subresource); })) return;
    if (auto t = texture_of(resource)) {
      std::lock_guard lock(state_->context_mutex);
      t->mapped = false;
    }
  }

  std::expected<std::shared_ptr<D3d11VideoContext>, WinError> query_video_context() override {
    if (auto e = state_->enter("QueryInterface", [] { return std::string("QueryInterface(ID3D11VideoContext)"); })) {
      return std::unexpected(*e);
    }
    return std::make_shared<CpuVideoContext>(state_);
  }

 private:
  std::shared_ptr<DeviceState> state_;
};

// Holds the device given to reset_device; only the token handed out at creation is accepted.
class CpuDeviceManager final : public DxgiDeviceManager {
 public:
  CpuDeviceManager(std::shared_ptr<CallGate> gate, std::uint32_t token) : gate_(std::move(gate)), token_(token) {}

  std::expected<void, WinError> reset_device(const std::shared_ptr<D3d11Device>& device, std::uint32_t token) override {
    if (gate_) {
      if (auto e = gate_->enter("ResetDevice", fmt::format("ResetDevice(0x{:X})", token))) return std::unexpected(*e);
    }
    // A null device or any other token answers invalid_arg and leaves the held device unchanged.
    if (!device || token != token_) return failure(hresult::invalid_arg);
    std::lock_guard lock(mutex_);
    device_ = device;
    return {};
  }

  // Null until a reset_device succeeds.
  std::shared_ptr<D3d11Device> device() const override {
    std::lock_guard lock(mutex_);
    return device_;
  }

 private:
  std::shared_ptr<CallGate> gate_;
  std::uint32_t token_;
  mutable std::mutex mutex_;
  std::shared_ptr<D3d11Device> device_;
};

}  // namespace

// Each manager gets the counter's value before the increment as its token, so managers made one
// after another get different tokens.
std::expected<CreatedDxgiDeviceManager, WinError> CpuMfDxgi::create_dxgi_device_manager() {
  if (gate_) {
    if (auto e = gate_->enter("MFCreateDXGIDeviceManager", "MFCreateDXGIDeviceManager()")) {
      return std::unexpected(*e);
    }
  }
  const std::uint32_t token = next_token_.fetch_add(1);
  return CreatedDxgiDeviceManager{token, std::make_shared<CpuDeviceManager>(gate_, token)};
}

// Always adds one full 256-byte step above the whole multiples in row_bytes: 400 gives 512, 512
// gives 768, and 0 gives 256.
std::uint32_t cpu_row_pitch(std::uint32_t row_bytes) { return (row_bytes / 256 + 1) * 256; }

// NV12 counts one byte per pixel, and its chroma rows are just as wide; BGRA counts four.
std::uint32_t CpuTexture::row_bytes() const { return desc_.format == DxgiFormat::Nv12 ? desc_.width : desc_.width * 4; }

// NV12 adds height / 2 chroma rows below the luma, so a height of 1080 gives 1620 rows.
std::uint32_t CpuTexture::rows() const {
  return desc_.format == DxgiFormat::Nv12 ? desc_.height + desc_.height / 2 : desc_.height;
}

// The storage is zero-filled, row_pitch × rows bytes, multiplied in size_t; pixels_ then points
// into it. A failed allocation gives null.
std::shared_ptr<CpuTexture> CpuTexture::allocate(const D3d11Texture2DDesc& desc) {
  auto texture = std::make_shared<CpuTexture>(desc, nullptr, 0);
  texture->row_pitch_ = cpu_row_pitch(texture->row_bytes());
  try {
    texture->storage_.assign(std::size_t{texture->row_pitch_} * texture->rows(), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  texture->pixels_ = texture->storage_.data();
  return texture;
}

// Stores the pointer and pitch as given; allocate passes null and 0 and fills both in afterwards.
CpuTexture::CpuTexture(const D3d11Texture2DDesc& desc, std::uint8_t* pixels, std::uint32_t row_pitch)
    : desc_(desc), pixels_(pixels), row_pitch_(row_pitch) {}

CpuD3d11::CpuD3d11(Nv12Converter converter, std::shared_ptr<CallGate> gate)
    : converter_(converter), gate_(std::move(gate)) {}

// After the gate, checks the adapter against the driver type and the SDK version, then builds one
// state for a device and context pair.
std::expected<D3d11CreatedDevice, WinError> CpuD3d11::create_device(const std::shared_ptr<DxgiAdapter1>& adapter,
                                                                    D3dDriverType driver_type, std::uint32_t flags,
                                                                    std::span<const D3dFeatureLevel> levels,
                                                                    std::uint32_t sdk_version) {
  if (gate_) {
    if (auto e =
            gate_->enter("D3D11CreateDevice",
                         fmt::format("D3D11CreateDevice({}, {}, 0x{:X}, {} levels, {})", adapter ? "adapter" : "NULL",
                                     static_cast<std::uint32_t>(driver_type), flags, levels.size(), sdk_version))) {
      return std::unexpected(*e);
    }
  }
  // With an adapter the driver type must be unknown; without one, a real one.
  if ((adapter != nullptr) != (driver_type == D3dDriverType::Unknown) || sdk_version != d3d11_sdk_version) {
    return failure(hresult::invalid_arg);
  }
  // An empty list of levels is refused; otherwise the first level is reported as the one reached.
  if (levels.empty()) return failure(hresult::invalid_arg);
  // The device and the context share this state, as do the video interfaces later queried from
  // them. A removal marked through the device therefore fails context calls too, and all their
  // pixel work shares one mutex.
  auto state = std::make_shared<DeviceState>();
  state->converter = converter_;
  state->gate = gate_;
  return D3d11CreatedDevice{std::make_shared<CpuDeviceImpl>(state), std::make_shared<CpuContext>(state),
                            levels.front()};
}

}  // namespace velto::platform
