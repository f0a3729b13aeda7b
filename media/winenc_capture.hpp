#pragma once
// What the Media Foundation encoder thread needs of the desktop-duplication
// capturer: the seam where D3d11DxgiCapturer plugs into the encoder. The
// capturer's own behaviour (duplication, GPU conversion to NV12, its
// failures) belongs to it; this is only how the encoder thread reaches it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "media/video.hpp"
#include "platform/d3d11.hpp"
#include "platform/dxgi_device_manager.hpp"
#include "platform/mf_types.hpp"

namespace velto::media {

class DuplicationCapturer {
 public:
  virtual ~DuplicationCapturer() = default;

  // true: a new picture was converted and is the newest NV12 texture;
  // false: nothing new (the newest texture, if any, still holds the last
  // one); an error: the device is gone or the conversion failed.
  virtual std::expected<bool, MediaError> acquire_frame(const CaptureTarget& target, std::uint32_t timeout_ms) = 0;
  // A converted picture exists.
  virtual bool has_frame() const = 0;
  // What the last acquire saw of a window target (NoGap for a monitor).
  virtual WindowGap window_gap() const = 0;
  // A new reference to the newest NV12 texture (nv12_out[out_index]).
  virtual std::shared_ptr<platform::D3d11Texture2D> current_nv12() const = 0;
  // Copies the newest NV12 picture into memory (w·h·3/2 bytes, rows without gaps).
  virtual std::expected<void, MediaError> read_nv12(std::span<std::uint8_t> destination) = 0;
  // Converts a BGRA picture from memory on the GPU; the NV12 texture holding it.
  virtual std::expected<std::shared_ptr<platform::D3d11Texture2D>, MediaError> upload_bgra(
      std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) = 0;
  // The adapter the pictures are made on, when known.
  virtual std::optional<platform::AdapterLuid> adapter_luid() const = 0;
  // The DXGI device manager bound to the capture device, when one could be made.
  virtual std::shared_ptr<platform::DxgiDeviceManager> device_manager() const = 0;
};

// D3d11DxgiCapturer::new: the capturer or none, and the capture mode text
// ("dupl", "vp_deferred_dupl", "testsrc" or "err:{}").
struct CapturerStart {
  std::unique_ptr<DuplicationCapturer> capturer;
  std::string mode;
};
using CapturerFactory = std::function<CapturerStart(const CaptureTarget& target, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t fps)>;

// The factory where desktop duplication is not to be used: the test
// pattern needs none ("testsrc"); other targets get none and go to GDI.
CapturerStart no_duplication(const CaptureTarget& target, std::uint32_t width, std::uint32_t height, std::uint32_t fps);

struct DisplayServices;
// The factory over D3d11DxgiCapturer on the given screen services; they
// must outlive every capturer it makes.
CapturerFactory dxgi_capturer_factory(const DisplayServices& services);

}  // namespace velto::media
