#pragma once
// Desktop duplication capture: the picture of one monitor, or of one
// window's area on its monitor, scaled to the encode size and converted to
// NV12 in a ring of six textures that a hardware encoder can take as they
// are, or read back into memory. Built and used by exactly one thread (an
// encoder or capture thread); nothing in it is locked. The mouse pointer is
// never drawn into the picture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "media/display_services.hpp"
#include "media/video.hpp"
#include "platform/d3d11.hpp"
#include "platform/d3d11_video.hpp"
#include "platform/dxgi.hpp"
#include "platform/dxgi_device_manager.hpp"

namespace velto::media {

// Number of NV12 output textures the conversions write in turn.
inline constexpr std::size_t nv12_ring_size = 6;
// A window crop smaller than this on either side is not taken.
inline constexpr std::int32_t min_window_crop = 16;

class D3d11DxgiCapturer;

// What D3d11DxgiCapturer::create answers: the capturer or none, and the
// capture mode text the encoder thread reports: "dupl" (duplicating),
// "vp_deferred_dupl" (built, duplication tried again on every frame),
// "testsrc" (the test pattern needs no capturer) or "err:{}" (construction
// failed with that text).
struct DxgiCapturerStart {
  std::unique_ptr<D3d11DxgiCapturer> capturer;
  std::string mode;
};

class D3d11DxgiCapturer {
 public:
  // Chooses the output (a monitor by its place in the monitor list, matched
  // to an output by its rectangle; a window by the monitor it is on), makes
  // the device, the device manager, the duplication and the conversion
  // stage. `width` and `height` are the encode size, even and at least 64;
  // fps 0 counts as 1. A monitor that is not connected fails with "monitor
  // {} is no longer connected". Failures are logged and end as the mode
  // text "err:{}"; nothing else is reported.
  static DxgiCapturerStart create(const DisplayServices& services, const CaptureTarget& target, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t fps);

  D3d11DxgiCapturer(const D3d11DxgiCapturer&) = delete;
  D3d11DxgiCapturer& operator=(const D3d11DxgiCapturer&) = delete;
  ~D3d11DxgiCapturer();

  // One desktop frame: true when a new picture was converted into the ring
  // (current_nv12() holds it); false when there is none this time (the last
  // one stays in the ring once has_frame() is true). An error means the
  // device is gone or the conversion failed; the caller drops the capturer.
  // `target` is the one given to create(); only its kind and window handle
  // are read. A window that cannot be cropped (closed, minimised, under 16
  // pixels, on no output of this adapter) gives no new picture, so the last
  // picture of the window stands; the whole monitor is never sent for it.
  std::expected<bool, MediaError> acquire_frame(const CaptureTarget& target, std::uint32_t timeout_ms);

  // Copies the newest NV12 picture into `dst` (Y rows, then interleaved U, V
  // rows, without gaps; width·height·3/2 bytes). Fails, leaving `dst` as it
  // was, when the picture cannot be read whole.
  std::expected<void, MediaError> read_nv12(std::span<std::uint8_t> dst);

  // Converts a BGRA picture from memory (width·height pixels of B, G, R, X,
  // rows without gaps) into the ring; the texture that holds the result.
  std::expected<std::shared_ptr<platform::D3d11Texture2D>, MediaError> upload_bgra(std::span<const std::uint8_t> bgra,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height);

  // Makes the video processor and the input texture fit a BGRA input of
  // this size; on failure the previous ones stay.
  std::expected<void, MediaError> set_input_size(std::uint32_t width, std::uint32_t height);
  // Converts the input texture into the next ring entry.
  std::expected<void, MediaError> convert_nv12();

  // The adapter the picture is made on; none when its description could not be read.
  std::optional<std::uint64_t> adapter_luid() const { return adapter_luid_; }
  // Bound to device(); none when it could not be made.
  const std::shared_ptr<platform::DxgiDeviceManager>& device_manager() const { return device_manager_; }
  const std::shared_ptr<platform::D3d11Device>& device() const { return device_; }
  // The ring entry that holds the last converted picture.
  const std::shared_ptr<platform::D3d11Texture2D>& current_nv12() const { return nv12_out_[out_index_]; }
  std::size_t out_index() const { return out_index_; }
  bool has_frame() const { return has_frame_; }
  bool duplicating() const { return dupl_ != nullptr; }
  // Whether the window target gave a picture at the last acquire_frame, or
  // why not; NoGap for a monitor.
  WindowGap window_gap() const { return window_gap_; }
  // Left, top, width and height of the desktop image, as last seen.
  platform::Rect desktop_rect() const;
  std::pair<std::uint32_t, std::uint32_t> input_size() const { return gpu_bgra_size_; }
  std::pair<std::uint32_t, std::uint32_t> output_size() const { return out_size_; }

 private:
  struct Processor {
    std::shared_ptr<platform::D3d11VideoProcessorEnumerator> enumerator;
    std::shared_ptr<platform::D3d11VideoProcessor> processor;
    std::array<std::shared_ptr<platform::D3d11VideoProcessorOutputView>, nv12_ring_size> out_views;
  };
  struct Crop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  D3d11DxgiCapturer() = default;
  std::expected<void, std::string> build(const DisplayServices& services, const CaptureTarget& target,
                                         std::uint32_t width, std::uint32_t height, std::uint32_t fps);
  std::expected<void, std::string> create_textures();
  std::expected<Processor, std::string> create_video_processor(std::uint32_t in_width, std::uint32_t in_height);
  // The crop of the window on the current output, or why there is none;
  // moves to the output that now shows most of the window.
  std::expected<Crop, WindowGap> window_crop(platform::WindowHandle window);
  void follow_window(platform::WindowHandle window, const platform::Rect& window_rect);
  // Logged once per stretch without pictures.
  void note_window_gap(platform::WindowHandle window, WindowGap gap);
  std::expected<bool, MediaError> duplicate_again();

  DisplayServices services_;
  std::optional<std::uint64_t> adapter_luid_;
  std::array<std::shared_ptr<platform::D3d11Texture2D>, nv12_ring_size> nv12_out_;
  std::shared_ptr<platform::D3d11Device> device_;
  std::shared_ptr<platform::D3d11DeviceContext> context_;
  std::shared_ptr<platform::D3d11VideoDevice> video_device_;
  std::shared_ptr<platform::D3d11VideoContext> video_context_;
  std::shared_ptr<platform::DxgiOutput1> output_;
  std::shared_ptr<platform::D3d11Texture2D> staging_nv12_;
  std::shared_ptr<platform::DxgiDeviceManager> device_manager_;
  std::shared_ptr<platform::DxgiOutputDuplication> dupl_;
  std::int32_t desktop_origin_x_ = 0;
  std::int32_t desktop_origin_y_ = 0;
  std::uint32_t desktop_width_ = 2;
  std::uint32_t desktop_height_ = 2;
  platform::Rect output_rect_;       // the output's desktop coordinates when it was chosen
  std::uint32_t monitor_index_ = 0;  // as logged

  // Conversion state.
  std::shared_ptr<platform::D3d11Texture2D> gpu_bgra_tex_;
  Processor vp_;
  std::shared_ptr<platform::D3d11VideoProcessorInputView> vp_in_view_;
  std::size_t out_index_ = 0;
  std::pair<std::uint32_t, std::uint32_t> gpu_bgra_size_{0, 0};
  std::pair<std::uint32_t, std::uint32_t> out_size_{0, 0};
  std::uint32_t fps_ = 1;
  bool has_frame_ = false;

  // Window following.
  std::optional<platform::Rect> last_window_rect_;
  WindowGap window_gap_ = WindowGap::NoGap;
};

}  // namespace velto::media
