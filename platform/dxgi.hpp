#pragma once
// DXGI as the capture, the thumbnails' adapter line and the encoder choice
// use it: the graphics adapters, their outputs (the monitors they drive) and
// the desktop duplication of one output.
//
// Contract (as on Windows):
// - Enumerations count from 0 and end with DXGI_ERROR_NOT_FOUND.
// - An output that offers IDXGIOutput1 is a DxgiOutput1 (query by dynamic cast).
// - A duplication hands out at most one desktop frame at a time: the
//   desktop image stays valid until ReleaseFrame. AcquireNextFrame while a
//   frame is held, or ReleaseFrame with none, answers DXGI_ERROR_INVALID_CALL.
// - The first AcquireNextFrame after DuplicateOutput yields the current
//   desktop; later ones yield a frame only once the desktop has changed,
//   else DXGI_ERROR_WAIT_TIMEOUT after the time-out. A change of display
//   mode or of the desktop answers DXGI_ERROR_ACCESS_LOST: the duplication
//   is then useless and a new one must be made.
// - A duplication belongs to the thread that made it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/d3d11.hpp"
#include "platform/win_error.hpp"
#include "platform/win_types.hpp"

namespace velto::platform {

inline constexpr std::uint32_t dxgi_adapter_flag_software = 2;

// DXGI_ADAPTER_DESC1. `description` is the system's 128 UTF-16 units,
// NUL-padded.
struct DxgiAdapterDesc1 {
  std::u16string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t sub_sys_id = 0;
  std::uint32_t revision = 0;
  std::uint64_t dedicated_video_memory = 0;  // bytes
  std::uint64_t dedicated_system_memory = 0;
  std::uint64_t shared_system_memory = 0;
  std::uint64_t adapter_luid = 0;  // LUID, low part in the low 32 bits
  std::uint32_t flags = 0;
};

// DXGI_OUTPUT_DESC.
struct DxgiOutputDesc {
  std::u16string device_name;  // 32 UTF-16 units, NUL-padded
  Rect desktop_coordinates;
  bool attached_to_desktop = false;
  std::uint32_t rotation = 1;  // DXGI_MODE_ROTATION_IDENTITY
  MonitorHandle monitor;
};

// DXGI_OUTDUPL_FRAME_INFO, the parts anyone reads.
struct DxgiOutduplFrameInfo {
  std::int64_t last_present_time = 0;  // 0: only the pointer changed
  std::uint32_t accumulated_frames = 0;
};

struct DxgiAcquiredFrame {
  DxgiOutduplFrameInfo info;
  std::shared_ptr<D3d11Resource> desktop_resource;  // a D3d11Texture2D of the output's size, BGRA
};

// IDXGIOutputDuplication.
class DxgiOutputDuplication {
 public:
  virtual ~DxgiOutputDuplication() = default;
  virtual std::expected<DxgiAcquiredFrame, WinError> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  virtual std::expected<void, WinError> release_frame() = 0;
};

// IDXGIOutput.
class DxgiOutput {
 public:
  virtual ~DxgiOutput() = default;
  virtual std::expected<DxgiOutputDesc, WinError> get_desc() = 0;
};

// IDXGIOutput1.
class DxgiOutput1 : public DxgiOutput {
 public:
  // DuplicateOutput for a device of this output's adapter.
  virtual std::expected<std::shared_ptr<DxgiOutputDuplication>, WinError> duplicate_output(
      const std::shared_ptr<D3d11Device>& device) = 0;
};

// IDXGIAdapter1.
class DxgiAdapter1 {
 public:
  virtual ~DxgiAdapter1() = default;
  virtual std::expected<DxgiAdapterDesc1, WinError> get_desc1() = 0;
  virtual std::expected<std::shared_ptr<DxgiOutput>, WinError> enum_outputs(std::uint32_t index) = 0;
};

// IDXGIFactory1.
class DxgiFactory1 {
 public:
  virtual ~DxgiFactory1() = default;
  virtual std::expected<std::shared_ptr<DxgiAdapter1>, WinError> enum_adapters1(std::uint32_t index) = 0;
};

class Dxgi {
 public:
  virtual ~Dxgi() = default;
  // CreateDXGIFactory1: a snapshot of the adapters and their outputs.
  virtual std::expected<std::shared_ptr<DxgiFactory1>, WinError> create_dxgi_factory1() = 0;
};

}  // namespace velto::platform
