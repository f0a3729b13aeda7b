#pragma once
// Media Foundation's DXGI device manager (MFCreateDXGIDeviceManager): what
// hands the capture's Direct3D 11 device to an encoder transform, so that
// the encoder reads the capture's textures without a copy.

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/d3d11.hpp"
#include "platform/win_error.hpp"

namespace velto::platform {

// IMFDXGIDeviceManager.
class DxgiDeviceManager {
 public:
  virtual ~DxgiDeviceManager() = default;
  // ResetDevice: binds `device`; `token` must be the one the manager was made with.
  virtual std::expected<void, WinError> reset_device(const std::shared_ptr<D3d11Device>& device,
                                                     std::uint32_t token) = 0;
  // The device bound last (null before ResetDevice), as an encoder opens it.
  virtual std::shared_ptr<D3d11Device> device() const = 0;
};

struct CreatedDxgiDeviceManager {
  std::uint32_t reset_token = 0;
  std::shared_ptr<DxgiDeviceManager> manager;
};

class MfDxgi {
 public:
  virtual ~MfDxgi() = default;
  virtual std::expected<CreatedDxgiDeviceManager, WinError> create_dxgi_device_manager() = 0;
};

}  // namespace velto::platform
