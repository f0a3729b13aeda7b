#pragma once
// Direct3D 11 on the processor, for the back ends that have no graphics
// device of their own (linux, fake): textures are buffers in memory whose
// rows lie further apart than their width, as a graphics driver lays them
// out, so that every reader that must mind the row pitch does; copies are
// memory copies; the video processor scales by taking the pixel under each
// target pixel's centre and converts with a converter the caller brings.
//
// The immediate context of a device is locked, so the device is usable from
// several threads as a multithread-protected one is.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/call_gate.hpp"
#include "platform/d3d11.hpp"
#include "platform/d3d11_video.hpp"
#include "platform/dxgi_device_manager.hpp"

namespace velto::platform {

// BGRA rows of `width` pixels to NV12 rows of the same size (width and
// height even): Y rows at y, interleaved U, V rows at uv, both `nv12_pitch`
// bytes apart. Alpha is ignored.
using Nv12Converter = void (*)(const std::uint8_t* bgra, std::size_t bgra_pitch, std::uint32_t width,
                               std::uint32_t height, std::uint8_t* y, std::uint8_t* uv, std::size_t nv12_pitch);

// The row pitch of a texture row of `row_bytes`: the next multiple of 256
// above it, so never equal to it.
std::uint32_t cpu_row_pitch(std::uint32_t row_bytes);

// The largest side a texture may have (D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION).
inline constexpr std::uint32_t max_texture_side = 16384;

// A texture in memory: B, G, R, A rows, or NV12 (Y rows, then the chroma
// rows), `row_pitch` bytes apart.
class CpuTexture final : public D3d11Texture2D {
 public:
  // Owns zeroed memory; none when it cannot be had.
  static std::shared_ptr<CpuTexture> allocate(const D3d11Texture2DDesc& desc);
  // Shows memory someone else owns and keeps alive while the texture is in use.
  CpuTexture(const D3d11Texture2DDesc& desc, std::uint8_t* pixels, std::uint32_t row_pitch);

  D3d11Texture2DDesc desc() const override { return desc_; }
  std::uint8_t* pixels() const { return pixels_; }
  std::uint32_t row_pitch() const { return row_pitch_; }
  // Bytes of one row of pixels (not of the pitch).
  std::uint32_t row_bytes() const;
  // Rows in memory: the height, plus half of it for NV12's chroma.
  std::uint32_t rows() const;
  bool mapped = false;

 private:
  D3d11Texture2DDesc desc_;
  std::vector<std::uint8_t> storage_;
  std::uint8_t* pixels_ = nullptr;
  std::uint32_t row_pitch_ = 0;
};

class CpuDevice;

// D3D11CreateDevice on the processor. `gate` (may be null) is asked before
// every call of the devices made here.
class CpuD3d11 final : public D3d11 {
 public:
  CpuD3d11(Nv12Converter converter, std::shared_ptr<CallGate> gate = nullptr);
  std::expected<D3d11CreatedDevice, WinError> create_device(const std::shared_ptr<DxgiAdapter1>& adapter,
                                                            D3dDriverType driver_type, std::uint32_t flags,
                                                            std::span<const D3dFeatureLevel> levels,
                                                            std::uint32_t sdk_version) override;

 private:
  Nv12Converter converter_;
  std::shared_ptr<CallGate> gate_;
};

// What a device made by CpuD3d11 offers its back end beyond Direct3D.
class CpuDevice : public D3d11Device {
 public:
  // From now on GetDeviceRemovedReason answers `reason` and the device's
  // calls fail with DXGI_ERROR_DEVICE_REMOVED.
  virtual void mark_removed(HResult reason) = 0;
  virtual bool removed() const = 0;
};

// Media Foundation's device manager over any device: it keeps the device
// for the encoder. `gate` as above.
class CpuMfDxgi final : public MfDxgi {
 public:
  explicit CpuMfDxgi(std::shared_ptr<CallGate> gate = nullptr) : gate_(std::move(gate)) {}
  std::expected<CreatedDxgiDeviceManager, WinError> create_dxgi_device_manager() override;

 private:
  std::shared_ptr<CallGate> gate_;
  std::atomic<std::uint32_t> next_token_{0x51ED};
};

}  // namespace velto::platform
