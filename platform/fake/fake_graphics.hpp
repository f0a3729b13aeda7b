#pragma once
// Scriptable graphics for tests: DXGI adapters whose outputs are the
// monitors of a FakeDesktop, desktop duplication of the desktop's picture,
// Direct3D 11 on the processor (platform/cpu_d3d11.hpp) and Media
// Foundation's device manager. All of them record their calls in one
// CallScript and fail the calls it plans ("AcquireNextFrame",
// "DuplicateOutput", "CreateTexture2D", "VideoProcessorBlt", ...). A
// planned failure whose code is S_OK (0) makes CreateTexture2D succeed
// without a texture.
//
// Duplication: the first AcquireNextFrame after DuplicateOutput yields the
// monitor's picture; later ones yield one when the desktop's picture has
// changed since the last frame, else DXGI_ERROR_WAIT_TIMEOUT at once (no
// time passes in the fake). A monitor that moved, changed size or went away
// since DuplicateOutput answers DXGI_ERROR_ACCESS_LOST. Desktop textures
// have a row pitch wider than their rows.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cpu_d3d11.hpp"
#include "platform/d3d11.hpp"
#include "platform/dxgi.hpp"
#include "platform/dxgi_device_manager.hpp"
#include "platform/fake/call_script.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace velto::platform::fake {

struct FakeOutputSpec {
  MonitorHandle monitor;
  bool output1 = true;  // offers IDXGIOutput1
};

struct FakeAdapterSpec {
  std::string description;  // UTF-8; given out as 128 UTF-16 units, NUL-padded
  std::uint64_t luid = 0;
  std::uint64_t dedicated_video_memory = 0;
  std::uint32_t flags = 0;
  std::vector<FakeOutputSpec> outputs;
};

class FakeDxgi final : public Dxgi {
 public:
  FakeDxgi(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<CallScript> script);
  // The adapters a new factory lists. Until set: one hardware adapter "Fake
  // Graphics" (LUID 0x1234, 1 GiB) whose outputs are every monitor of the
  // desktop at the time the factory is made.
  void set_adapters(std::vector<FakeAdapterSpec> adapters);
  std::expected<std::shared_ptr<DxgiFactory1>, WinError> create_dxgi_factory1() override;

 private:
  std::shared_ptr<FakeDesktop> desktop_;
  std::shared_ptr<CallScript> script_;
  std::mutex mutex_;
  std::optional<std::vector<FakeAdapterSpec>> adapters_;
};

class FakeD3d11 final : public D3d11 {
 public:
  FakeD3d11(Nv12Converter converter, std::shared_ptr<CallScript> script);
  // The next D3D11CreateDevice calls succeed without a device or a context.
  void set_missing_device(bool on);
  void set_missing_context(bool on);
  // Every device made so far is removed with `reason`.
  void remove_devices(HResult reason);
  std::expected<D3d11CreatedDevice, WinError> create_device(const std::shared_ptr<DxgiAdapter1>& adapter,
                                                            D3dDriverType driver_type, std::uint32_t flags,
                                                            std::span<const D3dFeatureLevel> levels,
                                                            std::uint32_t sdk_version) override;

 private:
  CpuD3d11 cpu_;
  std::mutex mutex_;
  bool missing_device_ = false;
  bool missing_context_ = false;
  std::vector<std::weak_ptr<D3d11Device>> devices_;
};

// The fakes of one test, sharing one script.
struct FakeGraphics {
  FakeGraphics(std::shared_ptr<FakeDesktop> desktop, Nv12Converter converter);
  std::shared_ptr<CallScript> script;
  std::shared_ptr<FakeDxgi> dxgi;
  std::shared_ptr<FakeD3d11> d3d11;
  std::shared_ptr<MfDxgi> mf_dxgi;
};

}  // namespace velto::platform::fake
