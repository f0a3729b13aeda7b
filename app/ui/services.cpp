// The view's services as the program has them.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/diag.hpp"
#include "app/discord.hpp"
#include "app/live_file.hpp"
#include "app/open_url.hpp"
#include "app/preview.hpp"
#include "app/sfx.hpp"
#include "app/ui/mod.hpp"
#include "app/ui/prefs.hpp"
#include "app/update/apply.hpp"
#include "app/update/check.hpp"
#include "app/update/staging.hpp"
#include "media/display_services.hpp"
#include "media/media_probe.hpp"
#include "media/preview.hpp"
#include "media/targets.hpp"
#include "platform/linux/x11_display_settings.hpp"
#include "platform/shell_open.hpp"

namespace velto::ui {

namespace {

// The screen services on a connection of their own, opened at the first use
// and again after a failure; one thread at a time, since an X connection
// must not be used by two at once.
class SharedScreen {
 public:
  template <typename F>
  auto with(F use) {
    const std::lock_guard lock(mutex_);
    if (!services_) {
      if (auto opened = media::open_linux_display_services()) services_ = std::move(*opened);
    }
    return use(services_ ? &*services_ : nullptr);
  }

 private:
  std::mutex mutex_;
  std::optional<media::DisplayServices> services_;
};

}  // namespace

HostServices system_services() {
  HostServices s;
  // The menu is built on the UI thread; a thumbnail is taken on a worker:
  // each has its own connection, so neither waits for the other.
  auto menu_screen = std::make_shared<SharedScreen>();
  auto thumbnail_screen = std::make_shared<SharedScreen>();
  s.list_capture_targets = [menu_screen] {
    return menu_screen->with([](const media::DisplayServices* screen) {
      return screen ? media::list_capture_targets(*screen) : std::vector<media::CaptureTargetInfo>{};
    });
  };
  s.primary_monitor_label = [menu_screen] {
    return menu_screen->with([](const media::DisplayServices* screen) {
      return screen ? media::primary_monitor_label(*screen)
                    : media::CaptureTargetInfo{media::CaptureTarget::Monitor{}, "Principal"};
    });
  };
  s.capture_thumbnail = [thumbnail_screen](media::CaptureTarget target) {
    return thumbnail_screen->with(
        [&target](const media::DisplayServices* screen) -> std::optional<std::vector<std::uint8_t>> {
          if (!screen) return std::nullopt;
          return media::capture_monitor_thumbnail(*screen, target);
        });
  };
  s.play_tone = [](float start_hz, float end_hz, float seconds) { app::play_tone(start_hz, end_hz, seconds); };
  s.staged_update_is_newer = [] { return app::update::staged_update_is_newer(); };
  s.is_unpackaged = [] { return app::update::is_unpackaged(); };
  s.run_update_check = [] { app::update::run_update_check(); };
  s.apply_staged_update = [](std::function<void(int)> end) {
    auto config = app::update::ApplyConfig::current();
    config.exit = std::move(end);
    app::update::apply_staged_update(config);
  };
  s.run_presence = [](app::PresenceReceiver rx) { app::run_discord_presence(std::move(rx)); };
  s.read_live_file = [] { return app::read_live_file(); };
  s.write_live_file = [](const app::LiveFile& file) { app::write_live_file(file); };
  s.prefs_path = [] { return prefs_path(); };
  s.log_file_path = [] { return app::log_file_path(); };
  s.display = platform::linux_backend::make_x11_display_settings();
  // The probe fills the AV1 slot only for a hardware AV1 encoder.
  s.av1_hardware = [] { return media::media_probe().encoder(media::VideoCodec::Av1).has_value(); };
  s.upload_preview = [](app::PreviewUpload job) { return app::upload_preview(std::move(job)); };
  s.open_url = [](std::string_view url) { app::open_url(url); };
  s.open_folder = [](const std::filesystem::path& folder) { platform::open_with_default_program(folder.string()); };
  s.clock = &base::system_clock();
  return s;
}

}  // namespace velto::ui
