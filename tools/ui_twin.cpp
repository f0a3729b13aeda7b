/*
 * Runs the program's UI host with no window: frames are drawn into a recorder from a pointer and
 * button state the caller sets, so element positions can be read as the real window would lay them
 * out. Services that only read the machine come from the program, while those that would write,
 * play, update or open things are no-ops, and prefs are read from a copy in a per-process
 * temporary directory that the destructor deletes. Commands the host sends are drained and dropped
 * before each frame; engine events can be injected with emit. Each pointer change or event is
 * followed by drawing, and frame returns the latest record.
 */
#include "tools/ui_twin.hpp"

#include <unistd.h>

#include <functional>
#include <system_error>
#include <vector>

#include "app/fonts.hpp"
#include "app/live_file.hpp"
#include "app/theme.hpp"
#include "app/ui/kit/context.hpp"
#include "app/ui/kit/executor.hpp"
#include "app/ui/kit/theme.hpp"
#include "app/ui/mod.hpp"
#include "app/ui/prefs.hpp"
#include "app/window.hpp"
#include "media/display_services.hpp"
#include "media/targets.hpp"

namespace velto::tools {

namespace {

// Window controls that do nothing, since the twin has no window to repaint, move, minimise or
// close.
class InertWindow final : public ui::WindowControls {
 public:
  void request_repaint() override {}
  void write_clipboard(const std::string&) override {}
  void start_move() override {}
  void minimize() override {}
  void close() override {}
};

// The twin's prefs.txt: a copy of the user's, so that "salvar" in the twin
// leaves the user's file to the real window.
std::filesystem::path copy_prefs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto copy = dir / "prefs.txt";
  // When the user has no prefs path or the copy fails, the error is swallowed and the path is
  // still returned, so the twin may start with no prefs file.
  std::error_code ec;
  if (auto real = ui::prefs_path()) {
    std::filesystem::copy_file(*real, copy, std::filesystem::copy_options::overwrite_existing, ec);
  }
  return copy;
}

// The picker's entries as the program that owns the window `program` lists
// them: without that program's windows (the twin's own process has none).
std::function<std::vector<media::CaptureTargetInfo>()> as_program_lists(platform::WindowHandle program) {
  // Display services are opened on the first call, not when the function is built, and the
  // shared_ptr keeps one instance across copies; if opening fails the list is empty and the next
  // call tries again.
  auto screen = std::make_shared<std::optional<media::DisplayServices>>();
  return [program, screen]() -> std::vector<media::CaptureTargetInfo> {
    if (!*screen) {
      auto opened = media::open_linux_display_services();
      if (!opened) return {};
      *screen = std::move(*opened);
    }
    // The owner's process id is passed to list_capture_targets, and any entry for the program
    // window itself is then removed.
    const std::uint32_t owner = (*screen)->windows->get_window_thread_process_id(program).process_id;
    auto targets = media::list_capture_targets(**screen, owner);
    std::erase_if(targets, [&](const media::CaptureTargetInfo& t) {
      const auto* w = t.target.window();
      return w != nullptr && w->handle == program;
    });
    return targets;
  };
}

}  // namespace

struct UiTwin::Impl {
  // Named by process id, so twins in different processes never share a prefs copy.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velto-ui-twin-" + std::to_string(::getpid()));
  InertWindow window;
  ui::kit::UiExecutor executor{base::system_clock()};
  ui::kit::ThreadPoolBackground background;
  std::optional<rtc::engine::EventSender> events;
  std::optional<rtc::engine::CommandReceiver> commands;
  std::unique_ptr<ui::kit::Context> context;
  ui::kit::Recorder recorder;
  // Pointer position and button state, handed to the context before each frame; an empty pointer
  // means it is off the window.
  std::optional<ui::kit::Vec2> pointer;
  bool down = false;
  std::shared_ptr<ui::Host> host;

  // The program's own services where they only read the machine (the
  // screens and windows the picker offers, the encoders), inert ones where
  // they would act or write for the user.
  ui::HostServices services(std::optional<platform::WindowHandle> program_window) {
    ui::HostServices s = ui::system_services();
    if (program_window) s.list_capture_targets = as_program_lists(*program_window);
    s.play_tone = [](float, float, float) {};
    s.staged_update_is_newer = [] { return false; };
    s.is_unpackaged = [] { return false; };
    s.run_update_check = [] {};
    s.apply_staged_update = [](std::function<void(int)>) {};
    s.run_presence = [](app::PresenceReceiver) {};
    s.write_live_file = [](const app::LiveFile&) {};
    // The copy is made once, when the services are built.
    s.prefs_path = [prefs = copy_prefs(dir)] { return std::optional(prefs); };
    s.log_file_path = [] { return std::optional<std::filesystem::path>(); };
    s.capture_thumbnail = [](media::CaptureTarget) { return std::optional<std::vector<std::uint8_t>>(); };
    s.upload_preview = [](app::PreviewUpload) { return app::PreviewUploadResult{}; };
    s.open_url = [](std::string_view) {};
    s.open_folder = [](const std::filesystem::path&) {};
    return s;
  }
};

UiTwin::UiTwin(std::optional<platform::WindowHandle> program_window) : impl_(std::make_unique<Impl>()) {
  // The twin keeps the command receiver and event sender; the host gets the other ends.
  auto [ctx, crx] = base::make_channel<rtc::engine::EngineCommand>(rtc::engine::kCommandCapacity);
  auto [etx, erx] = base::make_channel<rtc::engine::EngineEvent>(rtc::engine::kEventCapacity);
  impl_->commands = std::move(crx);
  impl_->events = std::move(etx);
  // The program's look, as the launch sets it.
  ui::kit::set_theme_mode(ui::kit::ThemeMode::Dark);
  app::apply_theme_overrides(ui::kit::theme());
  impl_->context = std::make_unique<ui::kit::Context>(app::departure_mono_otf());
  impl_->host = ui::Host::create(std::move(ctx), std::move(erx), {&impl_->window, &impl_->executor, &impl_->background},
                                 impl_->services(program_window));
}

UiTwin::~UiTwin() {
  // Host and context are released before the directory holding the prefs copy is removed; removal
  // errors are ignored.
  impl_->host.reset();
  impl_->context.reset();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

const ui::kit::FrameRecord& UiTwin::frame() {
  // Ready tasks run and queued commands are discarded before each draw.
  impl_->executor.run_ready();
  // The engine is the test's or nobody's: what the twin sends goes nowhere.
  while (impl_->commands->try_recv()) {
  }
  impl_->context->set_pointer(impl_->pointer, impl_->down);
  // Drawn at the fixed window size with a time step of 1/60 s.
  ui::draw_frame(*impl_->host, *impl_->context, {app::kWindowWidth, app::kWindowHeight}, 1.0f / 60, &impl_->recorder);
  // The returned reference is to last_, which the next call overwrites.
  last_ = impl_->recorder.last_frame();
  return last_;
}

void UiTwin::move_to(std::optional<ui::kit::Vec2> p) {
  // Each pointer change is followed by two frames, so a frame drawn after the one that first saw
  // the change is the one recorded.
  impl_->pointer = p;
  frame();
  frame();
}

void UiTwin::press_at(ui::kit::Vec2 p) {
  impl_->pointer = p;
  impl_->down = true;
  frame();
  frame();
}

void UiTwin::release() {
  impl_->down = false;
  frame();
  frame();
}

void UiTwin::emit(rtc::engine::EngineEvent event) {
  (void)impl_->events->try_send(std::move(event));
  impl_->host->pump_once();
  frame();
}

}  // namespace velto::tools
