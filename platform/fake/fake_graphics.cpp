/*
 * Builds DXGI factories, adapters, outputs and desktop duplications over a FakeDesktop, and
 * Direct3D 11 devices through CpuD3d11. create_dxgi_factory1 builds a fresh set of objects from
 * the current adapter specs, and every adapter, output and duplication in it shares one
 * CallScript, so each call first goes through script->enter and returns a planned error if one is
 * set. An output reads the desktop's monitor info on every call. A duplication keeps the monitor
 * rectangle it saw at DuplicateOutput and checks it again on each frame. FakeD3d11 keeps weak
 * pointers to the devices it makes, so remove_devices can mark them removed later.
 */
#include "platform/fake/fake_graphics.hpp"

#include <fmt/format.h>

#include "platform/utf16.hpp"

namespace velto::platform::fake {

namespace {

// Turns a bare HRESULT into the unexpected branch that each method below returns when it refuses a
// call.
std::unexpected<WinError> failure(HResult hr) { return std::unexpected(hresult_error(hr)); }

class FakeDuplication final : public DxgiOutputDuplication {
 public:
  FakeDuplication(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<CallScript> script, MonitorHandle monitor,
                  Rect rect, std::shared_ptr<CpuDevice> device)
      : desktop_(std::move(desktop)),
        script_(std::move(script)),
        monitor_(monitor),
        rect_(rect),
        device_(std::move(device)) {}

  // Checks run in a fixed order: script, device removal, an unreleased frame, the monitor, then
  // the desktop generation. A frame still held therefore answers DXGI_ERROR_INVALID_CALL even if
  // the monitor has since gone.
  std::expected<DxgiAcquiredFrame, WinError> acquire_next_frame(std::uint32_t timeout_ms) override {
    if (auto e = script_->enter("AcquireNextFrame", fmt::format("AcquireNextFrame({})", timeout_ms))) {
      return std::unexpected(*e);
    }
    if (device_->removed()) return failure(dxgi_error::device_removed);
    if (held_) return failure(dxgi_error::invalid_call);
    auto info = desktop_->get_monitor_info(monitor_);
    // The current rectangle is compared with the one captured at DuplicateOutput. A monitor moved
    // from (0,0,1920,1080) to (1920,0,3840,1080) keeps its size but still answers access lost.
    if (!info || info->monitor != rect_) return failure(dxgi_error::access_lost);
    const std::uint64_t generation = desktop_->generation();
    // last_generation_ is empty before the first frame, so the first call always yields a picture.
    // A timeout leaves it unchanged, so the next change of the desktop still produces a frame.
    if (last_generation_ && *last_generation_ == generation) return failure(dxgi_error::wait_timeout);
    last_generation_ = generation;

    D3d11Texture2DDesc desc;
    // The size comes from the rectangle: left 1920 and right 3840 give a width of 1920.
    desc.width = static_cast<std::uint32_t>(rect_.right - rect_.left);
    desc.height = static_cast<std::uint32_t>(rect_.bottom - rect_.top);
    desc.format = DxgiFormat::B8G8R8A8Unorm;
    desc.bind_flags = d3d11_bind::render_target | d3d11_bind::shader_resource;
    auto texture = CpuTexture::allocate(desc);
    if (!texture) return failure(hresult::out_of_memory);
    // copy_screen gets the texture's own row pitch, so rows are laid out at that pitch rather than
    // at width * 4.
    desktop_->copy_screen(rect_, texture->pixels(), texture->row_pitch());
    // This is set only after the texture exists, so a failed allocation leaves no frame held.
    held_ = true;
    return DxgiAcquiredFrame{DxgiOutduplFrameInfo{static_cast<std::int64_t>(generation), 1}, std::move(texture)};
  }

  std::expected<void, WinError> release_frame() override {
    if (auto e = script_->enter("ReleaseFrame", "ReleaseFrame()")) return std::unexpected(*e);
    // Releasing when no frame is held fails just as acquiring twice does, which keeps acquire and
    // release strictly paired.
    if (!held_) return failure(dxgi_error::invalid_call);
    held_ = false;
    return {};
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
  std::shared_ptr<CallScript> script_;
  MonitorHandle monitor_;
  Rect rect_;
  std::shared_ptr<CpuDevice> device_;
  std::optional<std::uint64_t> last_generation_;
  bool held_ = false;
};

class FakeOutput : public DxgiOutput1 {
 public:
  FakeOutput(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<CallScript> script, MonitorHandle monitor,
             std::uint32_t number)
      : desktop_(std::move(desktop)), script_(std::move(script)), monitor_(monitor), number_(number) {}

  std::expected<DxgiOutputDesc, WinError> get_desc() override {
    if (auto e = script_->enter("GetDesc", fmt::format("GetDesc(hmonitor 0x{:X})", monitor_.value))) {
      return std::unexpected(*e);
    }
    // The monitor is looked up on every call, so the desktop coordinates follow its current
    // position; a monitor that went away answers not found.
    auto info = desktop_->get_monitor_info(monitor_);
    if (!info) return failure(dxgi_error::not_found);
    DxgiOutputDesc desc;
    // Names are \\.\DISPLAY followed by the number given when the factory was built, NUL-padded to
    // 32 UTF-16 units.
    desc.device_name = to_utf16(fmt::format("\\\\.\\DISPLAY{}", number_));
    desc.device_name.resize(32, u'\0');
    desc.desktop_coordinates = info->monitor;
    desc.attached_to_desktop = true;
    desc.monitor = monitor_;
    return desc;
  }

  std::expected<std::shared_ptr<DxgiOutputDuplication>, WinError> duplicate_output(
      const std::shared_ptr<D3d11Device>& device) override {
    if (auto e = script_->enter("DuplicateOutput", fmt::format("DuplicateOutput(hmonitor 0x{:X})", monitor_.value))) {
      return std::unexpected(*e);
    }
    // Only a CpuDevice can duplicate; any other device type gets E_INVALIDARG.
    auto cpu = std::dynamic_pointer_cast<CpuDevice>(device);
    if (!cpu) return failure(hresult::invalid_arg);
    if (cpu->removed()) return failure(dxgi_error::device_removed);
    auto info = desktop_->get_monitor_info(monitor_);
    // The rectangle read here is the one the new duplication checks against on every frame.
    if (!info) return failure(dxgi_error::not_currently_available);
    return std::make_shared<FakeDuplication>(desktop_, script_, monitor_, info->monitor, std::move(cpu));
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
  std::shared_ptr<CallScript> script_;
  MonitorHandle monitor_;
  std::uint32_t number_;
};

// An output that offers only IDXGIOutput.
class FakeOutput0 final : public DxgiOutput {
 public:
  // get_desc is forwarded, so these calls are recorded under the inner output's text, and
  // duplicate_output cannot be reached through this object.
  explicit FakeOutput0(std::shared_ptr<FakeOutput> inner) : inner_(std::move(inner)) {}
  std::expected<DxgiOutputDesc, WinError> get_desc() override { return inner_->get_desc(); }

 private:
  std::shared_ptr<FakeOutput> inner_;
};

class FakeAdapter final : public DxgiAdapter1 {
 public:
  FakeAdapter(FakeAdapterSpec spec, std::vector<std::shared_ptr<DxgiOutput>> outputs,
              std::shared_ptr<CallScript> script, std::uint32_t index)
      : spec_(std::move(spec)), outputs_(std::move(outputs)), script_(std::move(script)), index_(index) {}

  std::expected<DxgiAdapterDesc1, WinError> get_desc1() override {
    if (auto e = script_->enter("GetDesc1", fmt::format("GetDesc1(adapter {})", index_))) return std::unexpected(*e);
    DxgiAdapterDesc1 desc;
    desc.description = to_utf16(spec_.description);
    // The description is NUL-padded to 128 UTF-16 units, and a longer one is cut to that length.
    desc.description.resize(128, u'\0');
    desc.dedicated_video_memory = spec_.dedicated_video_memory;
    desc.adapter_luid = spec_.luid;
    desc.flags = spec_.flags;
    return desc;
  }

  std::expected<std::shared_ptr<DxgiOutput>, WinError> enum_outputs(std::uint32_t index) override {
    if (auto e = script_->enter("EnumOutputs", fmt::format("EnumOutputs(adapter {}, {})", index_, index))) {
      return std::unexpected(*e);
    }
    // An index past the end answers DXGI_ERROR_NOT_FOUND, which is the usual end signal for an
    // enumeration loop.
    if (index >= outputs_.size()) return failure(dxgi_error::not_found);
    return outputs_[index];
  }

 private:
  FakeAdapterSpec spec_;
  std::vector<std::shared_ptr<DxgiOutput>> outputs_;
  std::shared_ptr<CallScript> script_;
  std::uint32_t index_;
};

class FakeFactory final : public DxgiFactory1 {
 public:
  FakeFactory(std::vector<std::shared_ptr<DxgiAdapter1>> adapters, std::shared_ptr<CallScript> script)
      : adapters_(std::move(adapters)), script_(std::move(script)) {}

  std::expected<std::shared_ptr<DxgiAdapter1>, WinError> enum_adapters1(std::uint32_t index) override {
    if (auto e = script_->enter("EnumAdapters1", fmt::format("EnumAdapters1({})", index))) return std::unexpected(*e);
    if (index >= adapters_.size()) return failure(dxgi_error::not_found);
    return adapters_[index];
  }

 private:
  std::vector<std::shared_ptr<DxgiAdapter1>> adapters_;
  std::shared_ptr<CallScript> script_;
};

}  // namespace

FakeDxgi::FakeDxgi(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<CallScript> script)
    : desktop_(std::move(desktop)), script_(std::move(script)) {}

// Only factories made after this call see the new adapters; a factory already made keeps the
// objects it built.
void FakeDxgi::set_adapters(std::vector<FakeAdapterSpec> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}

std::expected<std::shared_ptr<DxgiFactory1>, WinError> FakeDxgi::create_dxgi_factory1() {
  if (auto e = script_->enter("CreateDXGIFactory1", "CreateDXGIFactory1()")) return std::unexpected(*e);
  std::vector<FakeAdapterSpec> specs;
  bool set = false;
  {
    std::lock_guard lock(mutex_);
    // The specs are copied under the lock. The default adapter is then built outside the lock,
    // from the monitors the desktop has at this moment.
    set = adapters_.has_value();
    if (set) specs = *adapters_;
  }
  if (!set) {
    // The fields go in declaration order: description, LUID 0x1234, 1 GiB of dedicated memory, no
    // flags, and no outputs yet.
    FakeAdapterSpec spec{"Fake Graphics", 0x1234, std::uint64_t{1} << 30, 0, {}};
    desktop_->enum_display_monitors([&](MonitorHandle m) {
      spec.outputs.push_back(FakeOutputSpec{m, true});
      // Returning true keeps the enumeration going, so every monitor becomes an output.
      return true;
    });
    specs.push_back(std::move(spec));
  }
  std::vector<std::shared_ptr<DxgiAdapter1>> adapters;
  // Display numbers keep counting across adapters: two adapters with two outputs and one output
  // give DISPLAY1, DISPLAY2 and DISPLAY3.
  std::uint32_t number = 1;
  for (std::uint32_t i = 0; i < specs.size(); ++i) {
    std::vector<std::shared_ptr<DxgiOutput>> outputs;
    for (const auto& o : specs[i].outputs) {
      auto output = std::make_shared<FakeOutput>(desktop_, script_, o.monitor, number++);
      // A spec without output1 is wrapped, so that output offers only get_desc.
      if (o.output1) {
        outputs.push_back(std::move(output));
      } else {
        outputs.push_back(std::make_shared<FakeOutput0>(std::move(output)));
      }
    }
    adapters.push_back(std::make_shared<FakeAdapter>(specs[i], std::move(outputs), script_, i));
  }
  return std::make_shared<FakeFactory>(std::move(adapters), script_);
}

FakeD3d11::FakeD3d11(Nv12Converter converter, std::shared_ptr<CallScript> script) : cpu_(converter, script) {}

void FakeD3d11::set_missing_device(bool on) {
  std::lock_guard lock(mutex_);
  missing_device_ = on;
}

void FakeD3d11::set_missing_context(bool on) {
  std::lock_guard lock(mutex_);
  missing_context_ = on;
}

void FakeD3d11::remove_devices(HResult reason) {
  std::lock_guard lock(mutex_);
  for (auto& weak : devices_) {
    if (auto device = std::dynamic_pointer_cast<CpuDevice>(weak.lock())) device->mark_removed(reason);
  }
}

std::expected<D3d11CreatedDevice, WinError> FakeD3d11::create_device(const std::shared_ptr<DxgiAdapter1>& adapter,
                                                                     D3dDriverType driver_type, std::uint32_t flags,
                                                                     std::span<const D3dFeatureLevel> levels,
                                                                     std::uint32_t sdk_version) {
  auto created = cpu_.create_device(adapter, driver_type, flags, levels, sdk_version);
  // A failure from CpuD3d11 is returned unchanged, and no device is recorded for it.
  if (!created) return created;
  std::lock_guard lock(mutex_);
  // The device is recorded before it may be dropped. Weak pointers keep the fake from holding
  // devices alive, and remove_devices skips the ones that have expired.
  devices_.push_back(created->device);
  if (missing_device_) created->device.reset();
  if (missing_context_) created->context.reset();
  return created;
}

// script is declared first in FakeGraphics, so it is built before the members that receive it
// here.
FakeGraphics::FakeGraphics(std::shared_ptr<FakeDesktop> desktop, Nv12Converter converter)
    : script(std::make_shared<CallScript>()),
      dxgi(std::make_shared<FakeDxgi>(std::move(desktop), script)),
      d3d11(std::make_shared<FakeD3d11>(converter, script)),
      mf_dxgi(std::make_shared<CpuMfDxgi>(script)) {}

}  // namespace velto::platform::fake
