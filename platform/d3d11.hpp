#pragma once
// Direct3D 11 as the capture and its colour conversion use it: device
// creation, 2-D textures, the copies between them and the CPU mapping of
// staging textures.
//
// Contract (as on Windows):
// - An object is a counted reference (the shared pointer); a failed call
//   leaves every object as it was.
// - A "query" of another interface is a dynamic cast of the shared pointer:
//   null when the object does not offer it.
// - The copy and update calls of the context report nothing: a call whose
//   arguments do not fit (other formats or sizes, a box outside the source)
//   does nothing.
// - A device and its immediate context belong to one thread unless the
//   device is multithread protected.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/win_error.hpp"

namespace velto::platform {

class DxgiAdapter1;

enum class DxgiFormat : std::uint32_t {
  Unknown = 0,
  B8G8R8A8Unorm = 87,  // DXGI_FORMAT_B8G8R8A8_UNORM: B, G, R, A bytes
  Nv12 = 103,          // DXGI_FORMAT_NV12: Y plane, then interleaved U, V at half resolution
};

enum class D3d11Usage : std::uint32_t {
  Default = 0,
  Immutable = 1,
  Dynamic = 2,
  Staging = 3,
};

namespace d3d11_bind {
inline constexpr std::uint32_t shader_resource = 0x8;
inline constexpr std::uint32_t render_target = 0x20;
inline constexpr std::uint32_t video_encoder = 0x400;
}  // namespace d3d11_bind

inline constexpr std::uint32_t d3d11_cpu_access_read = 0x20000;

namespace d3d11_create_device {
inline constexpr std::uint32_t bgra_support = 0x20;
inline constexpr std::uint32_t video_support = 0x800;
}  // namespace d3d11_create_device

inline constexpr std::uint32_t d3d11_sdk_version = 7;

enum class D3dDriverType : std::uint32_t {
  Unknown = 0,
  Hardware = 1,
};

enum class D3dFeatureLevel : std::uint32_t {
  Level11_0 = 0xB000,
  Level11_1 = 0xB100,
};

// D3D11_TEXTURE2D_DESC.
struct D3d11Texture2DDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  DxgiFormat format = DxgiFormat::Unknown;
  std::uint32_t sample_count = 1;
  std::uint32_t sample_quality = 0;
  D3d11Usage usage = D3d11Usage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  friend bool operator==(const D3d11Texture2DDesc&, const D3d11Texture2DDesc&) = default;
};

// D3D11_BOX: right, bottom and back exclusive.
struct D3d11Box {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t front = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t back = 1;
};

enum class D3d11Map : std::uint32_t {
  Read = 1,
};

// D3D11_MAPPED_SUBRESOURCE. For NV12 the chroma rows start row_pitch ×
// height bytes after `data`, with the same pitch.
struct D3d11MappedSubresource {
  std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

// ID3D11Resource.
class D3d11Resource {
 public:
  virtual ~D3d11Resource() = default;
};

// ID3D11Texture2D.
class D3d11Texture2D : public D3d11Resource {
 public:
  virtual D3d11Texture2DDesc desc() const = 0;
};

class D3d11VideoDevice;
class D3d11VideoContext;

// ID3D11Device.
class D3d11Device {
 public:
  virtual ~D3d11Device() = default;
  // CreateTexture2D without initial data. Success may carry no texture.
  virtual std::expected<std::shared_ptr<D3d11Texture2D>, WinError> create_texture_2d(
      const D3d11Texture2DDesc& desc) = 0;
  // GetDeviceRemovedReason: S_OK while the device works.
  virtual HResult get_device_removed_reason() = 0;
  // The query of ID3D10Multithread and its SetMultithreadProtected.
  virtual std::expected<void, WinError> set_multithread_protected(bool on) = 0;
  // The query of ID3D11VideoDevice.
  virtual std::expected<std::shared_ptr<D3d11VideoDevice>, WinError> query_video_device() = 0;
};

// ID3D11DeviceContext (the immediate one).
class D3d11DeviceContext {
 public:
  virtual ~D3d11DeviceContext() = default;
  // CopySubresourceRegion of `box` (the whole source when absent) of `src`
  // to (x, y, z) of `dst`. Both must be of one format.
  virtual void copy_subresource_region(const std::shared_ptr<D3d11Resource>& dst, std::uint32_t dst_subresource,
                                       std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                       const std::shared_ptr<D3d11Resource>& src, std::uint32_t src_subresource,
                                       const std::optional<D3d11Box>& box) = 0;
  // CopyResource between resources of one size and format.
  virtual void copy_resource(const std::shared_ptr<D3d11Resource>& dst, const std::shared_ptr<D3d11Resource>& src) = 0;
  // UpdateSubresource of the whole subresource (no box) from memory rows
  // `row_pitch` bytes apart.
  virtual void update_subresource(const std::shared_ptr<D3d11Resource>& dst, std::uint32_t subresource,
                                  std::span<const std::uint8_t> data, std::uint32_t row_pitch,
                                  std::uint32_t depth_pitch) = 0;
  // Map of a staging texture with CPU access; waits for the copies into it.
  virtual std::expected<D3d11MappedSubresource, WinError> map(const std::shared_ptr<D3d11Resource>& resource,
                                                              std::uint32_t subresource, D3d11Map type,
                                                              std::uint32_t flags) = 0;
  virtual void unmap(const std::shared_ptr<D3d11Resource>& resource, std::uint32_t subresource) = 0;
  // The query of ID3D11VideoContext.
  virtual std::expected<std::shared_ptr<D3d11VideoContext>, WinError> query_video_context() = 0;
};

// What D3D11CreateDevice hands back; either pointer may be missing.
struct D3d11CreatedDevice {
  std::shared_ptr<D3d11Device> device;
  std::shared_ptr<D3d11DeviceContext> context;
  D3dFeatureLevel level = D3dFeatureLevel::Level11_0;
};

class D3d11 {
 public:
  virtual ~D3d11() = default;
  // D3D11CreateDevice with no software module. `adapter` null: the default
  // adapter (driver type Hardware); otherwise driver type Unknown.
  virtual std::expected<D3d11CreatedDevice, WinError> create_device(const std::shared_ptr<DxgiAdapter1>& adapter,
                                                                    D3dDriverType driver_type, std::uint32_t flags,
                                                                    std::span<const D3dFeatureLevel> levels,
                                                                    std::uint32_t sdk_version) = 0;
};

}  // namespace velto::platform
