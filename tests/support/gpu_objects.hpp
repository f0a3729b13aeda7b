#pragma once
// Small real graphics objects for tests that only hand textures and device
// managers around: a 64×64 NV12 texture in memory and a device manager.

#include <memory>

#include "platform/cpu_d3d11.hpp"
#include "platform/d3d11.hpp"
#include "platform/dxgi_device_manager.hpp"

namespace velto::test {

inline std::shared_ptr<platform::D3d11Texture2D> small_nv12_texture() {
  platform::D3d11Texture2DDesc desc;
  desc.width = 64;
  desc.height = 64;
  desc.format = platform::DxgiFormat::Nv12;
  return platform::CpuTexture::allocate(desc);
}

inline std::shared_ptr<platform::DxgiDeviceManager> small_device_manager() {
  platform::CpuMfDxgi mf;
  return mf.create_dxgi_device_manager().value().manager;
}

}  // namespace velto::test
