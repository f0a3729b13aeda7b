#pragma once
// A display whose current mode a test sets. A planned failure of
// "EnumDisplaySettingsW" makes the query answer false.

#include <memory>
#include <mutex>

#include "platform/display_settings.hpp"
#include "platform/fake/call_script.hpp"

namespace velto::platform::fake {

class FakeDisplaySettings final : public DisplaySettings {
 public:
  explicit FakeDisplaySettings(std::uint32_t width = 1920, std::uint32_t height = 1080, std::uint32_t frequency = 60)
      : width_(width), height_(height), frequency_(frequency) {}

  CallScript& script() { return script_; }
  void set_mode(std::uint32_t width, std::uint32_t height, std::uint32_t frequency) {
    std::lock_guard lock(mutex_);
    width_ = width;
    height_ = height;
    frequency_ = frequency;
  }

  bool enum_display_settings_current(DevMode& mode) override;

 private:
  CallScript script_;
  std::mutex mutex_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t frequency_;
};

}  // namespace velto::platform::fake
