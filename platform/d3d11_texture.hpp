#pragma once
// The Direct3D 11 objects that the capture layer hands to the encoder
// transforms: an NV12 texture on the GPU and the DXGI device manager bound
// to the capture device. Only the capture layer looks inside them; the
// encoder side holds and passes them on.

namespace velto::platform {

class D3d11Texture2D {
 public:
  virtual ~D3d11Texture2D() = default;
};

class DxgiDeviceManager {
 public:
  virtual ~DxgiDeviceManager() = default;
};

}  // namespace velto::platform
