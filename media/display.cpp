/*
 * Builds and runs the desktop-duplication capturer. create() runs build(), which picks the DXGI
 * output for a monitor or window target, makes a D3D11 device on that output's adapter, tries the
 * duplication and sets up the NV12 conversion stage. acquire_frame() is then called once per
 * frame. For a window it first takes a crop from window_crop(), which may switch output_ through
 * follow_window(). It then duplicates again if dupl_ was dropped, copies the desktop texture
 * (cropped or whole) into the BGRA input texture, gives the frame back and converts it. The
 * desktop origin and size fields are rewritten by build, follow_window and acquire_frame and read
 * by window_crop. A lost duplication never ends the capturer; only a removed device or a failed
 * conversion comes back as an error.
 */
#include "media/display.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace velto::media {

namespace {

// The target given to every log line in this file.
constexpr std::string_view log_target = "velto_media::winenc";

using platform::WinError;

// Formats a failed platform call as "Call: error", the text that build's std::string errors carry.
std::string call_failed(std::string_view call, const WinError& error) { return fmt::format("{}: {}", call, error); }

// right − left (or bottom − top), raised to 2 when below 3.
std::uint32_t desktop_side(std::int32_t from, std::int32_t to) {
  // Widening to 64 bits keeps the subtraction from overflowing. For example, from = -2147483648
  // and to = 2147483647 gives 4294967295, which the upper bound cuts to INT32_MAX. An empty or
  // reversed span, such as from 100 to 100, gives 0 and is raised to 2.
  const std::int64_t d = std::int64_t{to} - from;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 2, std::numeric_limits<std::int32_t>::max()));
}

// Keeps window edges inside 0..side of the current output in window_crop.
std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }

// An output together with the adapter that listed it; build makes the device on that adapter.
struct ChosenOutput {
  std::shared_ptr<platform::DxgiAdapter1> adapter;
  std::shared_ptr<platform::DxgiOutput1> output;
};

// Every output that offers IDXGIOutput1, adapter by adapter, in the order
// the system gives them; an output that does not offer it takes no place.
std::vector<ChosenOutput> walk_outputs(platform::DxgiFactory1& factory) {
  std::vector<ChosenOutput> out;
  // Each loop stops at the first index whose enumeration fails or yields a null object, so a gap
  // ends the walk.
  for (std::uint32_t a = 0;; ++a) {
    auto adapter = factory.enum_adapters1(a);
    if (!adapter || !*adapter) break;
    for (std::uint32_t o = 0;; ++o) {
      auto output = (*adapter)->enum_outputs(o);
      if (!output || !*output) break;
      // Only IDXGIOutput1 is kept, because output_ needs it to duplicate.
      if (auto output1 = std::dynamic_pointer_cast<platform::DxgiOutput1>(*output)) {
        out.push_back(ChosenOutput{*adapter, std::move(output1)});
      }
    }
  }
  return out;
}

// The rectangle of the monitor at `index` of the monitor list, every
// monitor the enumeration reports taking a place; none when there is no
// such monitor or it cannot be read.
std::optional<platform::Rect> monitor_rect(platform::Monitors& monitors, std::uint32_t index) {
  std::vector<platform::MonitorHandle> handles;
  // Every handle is kept in the order reported, so `index` counts from the first monitor the
  // enumeration gives.
  monitors.enum_display_monitors([&](platform::MonitorHandle m) {
    handles.push_back(m);
    return true;
  });
  // An index past the end, such as 2 with two monitors, gives none.
  if (index >= handles.size()) return std::nullopt;
  auto info = monitors.get_monitor_info(handles[index]);
  if (!info) return std::nullopt;
  return info->monitor;
}

}  // namespace

D3d11DxgiCapturer::~D3d11DxgiCapturer() = default;

// Right and bottom are summed in 64 bits and then narrowed to int32.
platform::Rect D3d11DxgiCapturer::desktop_rect() const {
  return platform::Rect{desktop_origin_x_, desktop_origin_y_,
                        static_cast<std::int32_t>(desktop_origin_x_ + std::int64_t{desktop_width_}),
                        static_cast<std::int32_t>(desktop_origin_y_ + std::int64_t{desktop_height_})};
}

DxgiCapturerStart D3d11DxgiCapturer::create(const DisplayServices& services, const CaptureTarget& target,
                                            std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // The test pattern makes no device and returns no capturer.
  if (target.is_test_pattern()) return DxgiCapturerStart{nullptr, "testsrc"};
  // The constructor is private, so the object is made with new here rather than through
  // make_unique.
  std::unique_ptr<D3d11DxgiCapturer> capturer(new D3d11DxgiCapturer());
  if (auto built = capturer->build(services, target, width, height, fps); !built) {
    base::log::warn(log_target, "D3d11DxgiCapturer::new failed: {}", built.error());
    return DxgiCapturerStart{nullptr, fmt::format("err:{}", built.error())};
  }
  // The mode shows whether the first DuplicateOutput in build succeeded; with dupl_ null,
  // acquire_frame tries again on each call.
  std::string mode = capturer->dupl_ ? "dupl" : "vp_deferred_dupl";
  return DxgiCapturerStart{std::move(capturer), std::move(mode)};
}

std::expected<void, std::string> D3d11DxgiCapturer::build(const DisplayServices& services, const CaptureTarget& target,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps) {
  services_ = services;
  out_size_ = {width, height};
  // fps 0 becomes 1, because fps_ feeds the video processor's input and output rates as fps_/1.
  fps_ = std::max<std::uint32_t>(fps, 1);

  // The monitor a monitor target means is the one at its place in the
  // monitor list; the output showing it is found by its rectangle, so that
  // no other monitor is ever taken for it.
  std::optional<platform::Rect> wanted_rect;
  if (const auto* monitor = target.monitor()) {
    wanted_rect = monitor_rect(*services_.monitors, monitor->index);
    // A monitor index the list no longer has fails before any factory or device is made.
    if (!wanted_rect) return std::unexpected(fmt::format("monitor {} is no longer connected", monitor->index));
    monitor_index_ = monitor->index;
  }
  // A window: the output whose top-left corner is that of the window's monitor.
  std::optional<platform::Rect> window_monitor;
  if (const auto* window = target.window()) {
    // If the window's monitor or its info cannot be read, window_monitor stays empty and the first
    // output is taken.
    if (auto handle = services_.windows->monitor_from_window(window->handle, platform::MonitorDefault::ToNearest)) {
      if (auto info = services_.monitors->get_monitor_info(*handle)) window_monitor = info->monitor;
    }
  }

  auto factory = services_.dxgi->create_dxgi_factory1();
  if (!factory) return std::unexpected(call_failed("CreateDXGIFactory1", factory.error()));
  const auto outputs = walk_outputs(**factory);
  if (outputs.empty()) return std::unexpected(std::string("no DXGI outputs found"));

  std::optional<std::size_t> chosen;
  if (wanted_rect) {
    // The first output whose rectangle equals the monitor's wins; outputs whose description cannot
    // be read are skipped.
    for (std::size_t i = 0; i < outputs.size() && !chosen; ++i) {
      auto desc = outputs[i].output->get_desc();
      if (desc && desc->desktop_coordinates == *wanted_rect) chosen = i;
    }
    if (!chosen) return std::unexpected(fmt::format("monitor {} is no longer connected", monitor_index_));
  } else {
    // The default of 0 means the first output is used for a window whose monitor matches no
    // output's top-left corner, and for a target that is neither a monitor nor a window.
    // monitor_index_ then holds this output position, not a place in the monitor list.
    std::size_t position = 0;
    if (window_monitor) {
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto desc = outputs[i].output->get_desc();
        // Only the top-left corner is compared, so an output with another size at the same corner
        // still matches.
        if (desc && desc->desktop_coordinates.left == window_monitor->left &&
            desc->desktop_coordinates.top == window_monitor->top) {
          position = i;
          break;
        }
      }
    }
    chosen = position;
    monitor_index_ = static_cast<std::uint32_t>(position);
  }
  const auto& adapter = outputs[*chosen].adapter;
  output_ = outputs[*chosen].output;

  // When the description fails, adapter_luid_ stays empty. An empty optional never equals a LUID,
  // so follow_window then never moves to another output.
  if (auto desc = adapter->get_desc1()) adapter_luid_ = desc->adapter_luid;
  auto output_desc = output_->get_desc();
  // Unlike the matching loops, which skip unreadable outputs, a failure here ends build.
  if (!output_desc) return std::unexpected(call_failed("IDXGIOutput1::GetDesc", output_desc.error()));
  const auto& r = output_desc->desktop_coordinates;
  output_rect_ = r;
  desktop_origin_x_ = r.left;
  desktop_origin_y_ = r.top;
  // For example, left -1920 and right 0 give a width of 1920.
  desktop_width_ = desktop_side(r.left, r.right);
  desktop_height_ = desktop_side(r.top, r.bottom);

  static constexpr std::array levels{platform::D3dFeatureLevel::Level11_1, platform::D3dFeatureLevel::Level11_0};
  constexpr std::uint32_t flags =
      platform::d3d11_create_device::bgra_support | platform::d3d11_create_device::video_support;
  // The device is made first on the output's own adapter, with driver type Unknown as D3D11
  // requires when an adapter is given. If that fails, it is made on the default hardware adapter.
  auto created = services_.d3d11->create_device(adapter, platform::D3dDriverType::Unknown, flags, levels,
                                                platform::d3d11_sdk_version);
  if (!created) {
    created = services_.d3d11->create_device(nullptr, platform::D3dDriverType::Hardware, flags, levels,
                                             platform::d3d11_sdk_version);
    if (!created) return std::unexpected(call_failed("D3D11CreateDevice", created.error()));
  }
  // A call that succeeds but returns null objects still fails build.
  if (!created->device) return std::unexpected(std::string("D3D11CreateDevice null"));
  if (!created->context) return std::unexpected(std::string("D3D11DeviceContext null"));
  device_ = created->device;
  context_ = created->context;

  // The device is handed to the encoder, which uses it from its own calls.
  (void)device_->set_multithread_protected(true);

  // A missing device manager is not fatal; device_manager_ then stays null.
  if (auto manager = services_.mf_dxgi->create_dxgi_device_manager()) {
    if (manager->manager && manager->manager->reset_device(device_, manager->reset_token)) {
      device_manager_ = manager->manager;
    }
  }

  // The video device and context are needed for the processor and its views. A success without an
  // interface is reported as no_interface.
  auto video_device = device_->query_video_device();
  if (!video_device || !*video_device) {
    return std::unexpected(
        call_failed("ID3D11VideoDevice cast",
                    video_device ? platform::hresult_error(platform::hresult::no_interface) : video_device.error()));
  }
  video_device_ = *video_device;
  auto video_context = context_->query_video_context();
  if (!video_context || !*video_context) {
    return std::unexpected(
        call_failed("ID3D11VideoContext cast",
                    video_context ? platform::hresult_error(platform::hresult::no_interface) : video_context.error()));
  }
  video_context_ = *video_context;

  // A failed duplication is not fatal: it is logged, dupl_ stays null, the mode becomes
  // "vp_deferred_dupl", and acquire_frame retries it.
  if (auto dupl = output_->duplicate_output(device_); dupl && *dupl) {
    dupl_ = *dupl;
  } else {
    const WinError error = dupl ? platform::hresult_error(platform::hresult::fail) : dupl.error();
    base::log::warn(log_target, "initial DuplicateOutput on monitor {} deferred: {}", monitor_index_, error);
  }

  // The textures come first, because create_video_processor makes its output views on nv12_out_.
  if (auto made = create_textures(); !made) return made;
  // set_input_size below builds its own processor and replaces vp_. A failure here still ends
  // build.
  auto processor = create_video_processor(desktop_width_, desktop_height_);
  if (!processor) return std::unexpected(processor.error());
  vp_ = std::move(*processor);
  if (auto sized = set_input_size(desktop_width_, desktop_height_); !sized) {
    return std::unexpected(sized.error().message());
  }
  // The ring starts at entry 0 with no picture in it.
  out_index_ = 0;
  has_frame_ = false;
  return {};
}

// Returns true once duplicated, and false when duplication failed but the device still reports no
// removal, so the next frame retries. A removed device is an error.
std::expected<bool, MediaError> D3d11DxgiCapturer::duplicate_again() {
  auto dupl = output_->duplicate_output(device_);
  if (dupl && *dupl) {
    dupl_ = *dupl;
    return true;
  }
  const WinError error = dupl ? platform::hresult_error(platform::hresult::fail) : dupl.error();
  if (!platform::succeeded(device_->get_device_removed_reason())) {
    return std::unexpected(MediaError::message(fmt::format("D3D11 device removed: {}", error)));
  }
  return false;
}

void D3d11DxgiCapturer::note_window_gap(platform::WindowHandle window, WindowGap gap) {
  // A repeated gap logs nothing, so there is one log line per change of state.
  if (gap == window_gap_) return;
  window_gap_ = gap;
  if (gap == WindowGap::NoGap) {
    base::log::info(log_target, "window 0x{:X} can be cropped again", window.value);
    return;
  }
  base::log::info(log_target, "window 0x{:X} gives no picture ({}); keeping its last picture", window.value,
                  reason(gap));
}

void D3d11DxgiCapturer::follow_window(platform::WindowHandle window, const platform::Rect& window_rect) {
  // Only when the window moved or changed size: the look-up costs calls.
  if (last_window_rect_ == window_rect) return;
  last_window_rect_ = window_rect;
  const auto monitor = services_.windows->monitor_from_window(window, platform::MonitorDefault::ToNearest);
  if (!monitor) return;
  const auto info = services_.monitors->get_monitor_info(*monitor);
  // Nothing changes while the window's monitor is the output already in use; output_rect_ is
  // updated on every switch, so this check follows it.
  if (!info || info->monitor == output_rect_) return;
  auto factory = services_.dxgi->create_dxgi_factory1();
  if (!factory) return;
  // A new factory on each call lists the outputs as they are now.
  for (auto& candidate : walk_outputs(**factory)) {
    auto desc = candidate.output->get_desc();
    if (!desc || desc->desktop_coordinates != info->monitor) continue;
    // The device belongs to one adapter and duplicates only its outputs.
    auto adapter = candidate.adapter->get_desc1();
    if (!adapter || adapter->adapter_luid != adapter_luid_) continue;
    const auto& r = desc->desktop_coordinates;
    base::log::info(log_target, "window 0x{:X} moved to the monitor at {},{} ({}x{}); duplicating it", window.value,
                    r.left, r.top, std::int64_t{r.right} - r.left, std::int64_t{r.bottom} - r.top);
    // The adapter, device and conversion stage stay the same. The input texture is resized by
    // acquire_frame when the new output's frames differ in size.
    output_ = std::move(candidate.output);
    output_rect_ = r;
    desktop_origin_x_ = r.left;
    desktop_origin_y_ = r.top;
    desktop_width_ = desktop_side(r.left, r.right);
    desktop_height_ = desktop_side(r.top, r.bottom);
    // Dropping dupl_ makes the next acquire_frame duplicate the new output_.
    dupl_.reset();
    return;
  }
}

// Checks run in this order: closed, minimised, hidden, too small. Only then is the output followed
// and the crop made.
std::expected<D3d11DxgiCapturer::Crop, WindowGap> D3d11DxgiCapturer::window_crop(platform::WindowHandle window) {
  auto rect = services_.windows->get_window_rect(window);
  if (!rect) return std::unexpected(WindowGap::Closed);
  if (services_.windows->is_iconic(window)) return std::unexpected(WindowGap::Minimised);
  // What the screen shows at a hidden window's place belongs to other windows.
  if (!services_.windows->is_window_visible(window)) return std::unexpected(WindowGap::Hidden);
  // Sides are taken in 64 bits so that far-apart edges cannot overflow.
  if (std::int64_t{rect->right} - rect->left < min_window_crop ||
      std::int64_t{rect->bottom} - rect->top < min_window_crop) {
    return std::unexpected(WindowGap::TooSmall);
  }
  // Following runs before cropping, so the origin and size below are those of any newly chosen
  // output.
  follow_window(window, *rect);
  const std::int64_t ox = desktop_origin_x_, oy = desktop_origin_y_;
  const std::int64_t tw = desktop_width_, th = desktop_height_;
  // Example: output origin 1920,0 with size 1920x1080, and a window from 1800,100 to 2500,700.
  // This gives x0 = 0 (clamped from -120), x1 = 580, y0 = 100 and y1 = 700, so w = 580 and h =
  // 600.
  const std::int64_t x0 = clamp64(std::int64_t{rect->left} - ox, 0, tw);
  const std::int64_t x1 = clamp64(std::int64_t{rect->right} - ox, 0, tw);
  const std::int64_t y0 = clamp64(std::int64_t{rect->top} - oy, 0, th);
  const std::int64_t y1 = clamp64(std::int64_t{rect->bottom} - oy, 0, th);
  const std::int64_t w = std::max<std::int64_t>(x1 - x0, 0);
  const std::int64_t h = std::max<std::int64_t>(y1 - y0, 0);
  // A window lying mostly off the output, with less than 16 pixels left on a side, gives no crop.
  if (w < min_window_crop || h < min_window_crop) return std::unexpected(WindowGap::OffMonitor);
  // Width and height are rounded down to even numbers, so 581 becomes 580.
  return Crop{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(w & ~1),
              static_cast<std::uint32_t>(h & ~1)};
}

std::expected<bool, MediaError> D3d11DxgiCapturer::acquire_frame(const CaptureTarget& target,
                                                                 std::uint32_t timeout_ms) {
  std::optional<Crop> crop;
  if (const auto* window = target.window()) {
    auto c = window_crop(window->handle);
    // The gap is recorded on every call for window_gap(); note_window_gap logs only changes.
    note_window_gap(window->handle, c ? WindowGap::NoGap : c.error());
    // Nothing of the screen is taken until the window can be cropped again.
    if (!c) return false;
    crop = *c;
  }

  if (!dupl_) {
    auto again = duplicate_again();
    // When duplication is still missing, false (no picture) or a removed-device error is passed
    // straight back.
    if (!again || !*again) return again;
  }

  auto frame = dupl_->acquire_next_frame(timeout_ms);
  if (!frame) {
    const auto code = static_cast<platform::HResult>(frame.error().code);
    // A timeout only means the desktop has not changed; it is not an error.
    if (code == platform::dxgi_error::wait_timeout) return false;
    // On these codes the duplication is dropped and remade on the next call, without an error.
    if (code == platform::dxgi_error::access_lost || code == platform::dxgi_error::invalid_call) {
      base::log::info(log_target, "DXGI duplication access lost ({}); re-duplicating", frame.error());
      dupl_.reset();
      return false;
    }
    base::log::warn(log_target, "AcquireNextFrame error: {}", frame.error());
    // Any other error also drops the duplication; only a removed device turns it into an error.
    dupl_.reset();
    if (!platform::succeeded(device_->get_device_removed_reason())) {
      return std::unexpected(MediaError::message(fmt::format("D3D11 device removed: {}", frame.error())));
    }
    return false;
  }

  bool copied = false;
  {
    // The resource is moved into this block, so it is let go before release_frame.
    std::shared_ptr<platform::D3d11Resource> resource = std::move(frame->desktop_resource);
    if (auto texture = std::dynamic_pointer_cast<platform::D3d11Texture2D>(resource)) {
      const auto desc = texture->desc();
      // The size is taken from the actual texture, so a mode change on the output is seen here.
      desktop_width_ = desc.width;
      desktop_height_ = desc.height;
      // A crop is used only if it fits inside this frame. A crop that does not fit matches neither
      // branch: nothing is copied, and the last picture stands.
      if (crop && crop->x + crop->width <= desktop_width_ && crop->y + crop->height <= desktop_height_) {
        // A failed resize is ignored here; the size check below then skips the copy.
        if (gpu_bgra_size_ != std::pair{crop->width, crop->height}) (void)set_input_size(crop->width, crop->height);
        if (gpu_bgra_tex_ && gpu_bgra_size_ == std::pair{crop->width, crop->height}) {
          context_->copy_subresource_region(
              gpu_bgra_tex_, 0, 0, 0, 0, texture, 0,
              platform::D3d11Box{crop->x, crop->y, 0, crop->x + crop->width, crop->y + crop->height, 1});
          copied = true;
        }
      } else if (!crop) {
        if (gpu_bgra_size_ != std::pair{desktop_width_, desktop_height_}) {
          (void)set_input_size(desktop_width_, desktop_height_);
        }
        if (gpu_bgra_tex_ && gpu_bgra_size_ == std::pair{desktop_width_, desktop_height_}) {
          context_->copy_resource(gpu_bgra_tex_, texture);
          copied = true;
        }
      }
    }
  }
  // Given back before the conversion, so the desktop is held only for the copy.
  (void)dupl_->release_frame();

  // No copy means no conversion, so the ring and has_frame_ stay as they were.
  if (!copied) return false;
  // Only a failed conversion, which needs a processor and an input view, turns a copied frame into
  // an error.
  if (auto converted = convert_nv12(); !converted) return std::unexpected(converted.error());
  return true;
}

}  // namespace velto::media
