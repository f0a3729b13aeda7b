/*
 * Assembles the engine's services for this program from the Linux screen services. The screen is
 * opened once, and the video-pipeline services built from it are shared by the start closure. One
 * MediaOutputs object is shared between the pipeline control and the viewer peers. Without a
 * screen, the same wiring is built over empty display services that report no monitors.
 */
#include "app/engine_services.hpp"

#include <memory>
#include <utility>

#include "base/log.hpp"
#include "media/display_services.hpp"
#include "media/media_probe.hpp"
#include "media/preview.hpp"
#include "media/win_pipeline.hpp"
#include "platform/linux/x11_display_settings.hpp"
#include "rtc/engine/media_outputs.hpp"
#include "rtc/engine/peers.hpp"
#include "rtc/engine/pipeline.hpp"

namespace velto::app {

namespace {

constexpr std::string_view kTarget = "velto";

// A failure is logged once and becomes a null display; callers then build screenless services
// rather than failing.
std::shared_ptr<const media::DisplayServices> open_display() {
  auto opened = media::open_linux_display_services();
  if (opened) return std::make_shared<const media::DisplayServices>(std::move(*opened));
  base::log::warn(kTarget, "no screen to capture ({}); only the test pattern can be shared", opened.error());
  return nullptr;
}

// The start closure holds the shared services, keeping them alive for as long as the engine keeps
// the closure.
rtc::engine::PipelineStarts pipeline_starts(std::shared_ptr<const media::PipelineServices> services) {
  rtc::engine::PipelineStarts starts;
  starts.spawn_video = [services = std::move(services)](boost::asio::any_io_executor blocking,
                                                        media::EncodeSettings settings, media::MediaProbe probe) {
    return media::spawn_video_pipeline(std::move(blocking), std::move(settings), std::move(probe), services);
  };
  starts.stop_video = [](boost::asio::any_io_executor blocking, media::VideoPipeline& pipeline) {
    return media::stop_video_pipeline(std::move(blocking), pipeline);
  };
  return starts;
}

}  // namespace

media::PipelineServices program_pipeline_services(const std::shared_ptr<const media::DisplayServices>& display) {
  if (display) return media::linux_pipeline_services(display);
  // Services without a screen behind them: no monitor is connected, so a
  // monitor's start fails and the engine falls back to the test pattern.
  auto services = media::linux_pipeline_services(std::make_shared<const media::DisplayServices>());
  services.monitor_sizes = [] { return std::vector<media::MonitorSize>(); };
  return services;
}

// Tries the screen first; through the next overload, this ends in the three-argument one.
rtc::engine::EngineServices program_engine_services() { return program_engine_services(open_display()); }

rtc::engine::EngineServices program_engine_services(std::shared_ptr<const media::DisplayServices> display) {
  auto pipelines = program_pipeline_services(display);
  return program_engine_services(std::move(display), std::move(pipelines));
}

rtc::engine::EngineServices program_engine_services(std::shared_ptr<const media::DisplayServices> display,
                                                    media::PipelineServices pipeline_services) {
  auto pipelines = std::make_shared<const media::PipelineServices>(std::move(pipeline_services));

  rtc::engine::EngineServices services;
  auto outputs = std::make_shared<rtc::engine::MediaOutputs>();
  // The viewer peers and the pipeline control share one outputs object, and the same peers are
  // also exposed as services.viewers.
  auto viewers = std::make_shared<rtc::engine::ViewerPeers>(outputs);
  services.media = std::make_shared<rtc::engine::PipelineControl>(pipeline_starts(std::move(pipelines)),
                                                                  std::move(outputs), viewers);
  services.viewers = std::move(viewers);
  services.probe = media::media_probe();
  // Gives an empty string when there is no display.
  services.gpu_adapters = [display] { return display ? media::list_gpu_adapters(*display->dxgi) : std::string(); };
  // The settings object is made once and kept by the closure; each call reads the current mode, or
  // gives none when the query fails.
  services.display_mode = [settings = platform::linux_backend::make_x11_display_settings()] {
    platform::DevMode mode;
    if (!settings->enum_display_settings_current(mode)) return std::optional<rtc::engine::DisplayMode>();
    return std::optional(rtc::engine::DisplayMode{mode.pels_width, mode.pels_height, mode.display_frequency});
  };
  return services;
}

}  // namespace velto::app
