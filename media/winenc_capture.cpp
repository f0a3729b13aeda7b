/*
 * Adapts D3d11DxgiCapturer to the DuplicationCapturer interface that the encoder thread uses, and
 * supplies the two capturer factories. On each start, the DXGI factory calls
 * D3d11DxgiCapturer::create and keeps its mode text. It wraps any capturer returned in
 * DxgiDuplication, which forwards every call unchanged to the capturer it owns. no_duplication
 * never makes a capturer and only chooses the mode text.
 */
#include "media/winenc_capture.hpp"

#include "media/display.hpp"
#include "media/display_services.hpp"

namespace velto::media {

// Size and rate are ignored. A test-pattern target gets mode "testsrc" and any other target gets
// an "err:" mode; neither gets a capturer.
CapturerStart no_duplication(const CaptureTarget& target, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (target.is_test_pattern()) return CapturerStart{nullptr, "testsrc"};
  return CapturerStart{nullptr, "err:desktop duplication is not available"};
}

namespace {

class DxgiDuplication final : public DuplicationCapturer {
 public:
  explicit DxgiDuplication(std::unique_ptr<D3d11DxgiCapturer> capturer) : capturer_(std::move(capturer)) {}

  std::expected<bool, MediaError> acquire_frame(const CaptureTarget& target, std::uint32_t timeout_ms) override {
    return capturer_->acquire_frame(target, timeout_ms);
  }
  bool has_frame() const override { return capturer_->has_frame(); }
  WindowGap window_gap() const override { return capturer_->window_gap(); }
  std::shared_ptr<platform::D3d11Texture2D> current_nv12() const override { return capturer_->current_nv12(); }
  std::expected<void, MediaError> read_nv12(std::span<std::uint8_t> destination) override {
    return capturer_->read_nv12(destination);
  }
  std::expected<std::shared_ptr<platform::D3d11Texture2D>, MediaError> upload_bgra(std::span<const std::uint8_t> pixels,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height) override {
    return capturer_->upload_bgra(pixels, width, height);
  }
  std::optional<platform::AdapterLuid> adapter_luid() const override { return capturer_->adapter_luid(); }
  std::shared_ptr<platform::DxgiDeviceManager> device_manager() const override { return capturer_->device_manager(); }

 private:
  std::unique_ptr<D3d11DxgiCapturer> capturer_;
};

}  // namespace

CapturerFactory dxgi_capturer_factory(const DisplayServices& services) {
  return [&services](const CaptureTarget& target, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    auto start = D3d11DxgiCapturer::create(services, target, width, height, fps);
    CapturerStart out{nullptr, std::move(start.mode)};
    // When create returned no capturer, the result carries only its mode, so the caller learns why
    // through that text.
    if (start.capturer) out.capturer = std::make_unique<DxgiDuplication>(std::move(start.capturer));
    return out;
  };
}

}  // namespace velto::media
