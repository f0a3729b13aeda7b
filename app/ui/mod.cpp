/*
 * Implements the view's free helpers, plus the Host's construction and its small plumbing.
 * Host::create builds the Host under a shared_ptr and only then runs construct(). construct()
 * starts the two executor tasks, reads the display name, the live file, the display mode, the
 * hardware and the preferences, builds the selects and inputs from them, and detaches the update
 * and presence threads. Later handlers reach the Host through bind(), which holds a weak
 * reference, and talk to the engine through send(). The destructor tells the presence thread to
 * shut down through its channel.
 */
#include "app/ui/mod.hpp"

#include <cstdlib>

#include "app/ui/prefs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/deployment.hpp"
#include "core/links.hpp"

namespace velto::ui {
namespace {

// An environment variable that is set, valid UTF-8 and not empty. An empty
// USER would give an empty display name, with which no share ever joins,
// so an empty value counts as unset.
std::optional<std::string> usable_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || raw[0] == '\0' || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

// Tries USER, then USERNAME, and settles on "host" when neither is usable, so the name is never
// empty.
std::string choose_display_name() {
  if (auto user = usable_env("USER")) return *user;
  if (auto user = usable_env("USERNAME")) return *user;
  return "host";
}

}  // namespace

std::optional<std::string> window_gap_notice(media::WindowGap gap) {
  std::string_view why;
  switch (gap) {
    case media::WindowGap::Unseen:
    // Unseen and NoGap both give no notice; each other gap puts its reason in the text, e.g.
    // Minimised yields "(minimizada)".
    case media::WindowGap::NoGap: return std::nullopt;
    case media::WindowGap::Closed: why = "fechada"; break;
    case media::WindowGap::Minimised: why = "minimizada"; break;
    case media::WindowGap::Hidden: why = "escondida"; break;
    case media::WindowGap::TooSmall: why = "menor que 16 pixels"; break;
    case media::WindowGap::OffMonitor: why = "fora do monitor"; break;
  }
  return fmt::format("a janela compartilhada não está dando imagem ({}); quem assiste vê a última imagem dela", why);
}

std::string truncate_error_text(std::string_view text) {
  // Invalid bytes are repaired first, so the character counts and the prefix below work on valid
  // UTF-8.
  const std::string valid = base::to_valid_utf8(text);
  std::string_view line = valid;
  // Only the first line is kept; a CRLF ending leaves a trailing '\r', which is dropped as well.
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = base::trim_white_space(line);
  // Counts are in characters, not bytes: a 200-character line becomes its first 139 characters
  // plus "…", 140 in all.
  if (base::utf8_length(line) <= 140) return std::string(line);
  std::string out(base::utf8_prefix(line, 139));
  out += "…";
  return out;
}

std::string viewer_label(const core::PeerInfo& peer) {
  const std::string name = base::to_valid_utf8(base::trim_white_space(peer.name));
  // These three names are treated like an empty one, and the label falls back to the id.
  if (!name.empty() && name != "web" && name != "guest" && name != "browser") return name;
  const std::string id = base::to_valid_utf8(peer.id);
  const std::size_t chars = base::utf8_length(id);
  // Up to four characters the whole id is the label. Otherwise the byte length of the first
  // chars-4 characters marks where the last four begin, e.g. "abcdef12" (8 chars) skips "abcd" and
  // gives "ef12".
  if (chars <= 4) return id;
  return std::string(std::string_view(id).substr(base::utf8_prefix(id, chars - 4).size()));
}

std::string_view site_host() { return core::deployment::kWebHosts[0]; }

std::string site_page(std::string_view path) { return fmt::format("https://{}{}", site_host(), path); }

Host::Host(rtc::engine::CommandSender command_tx_in, rtc::engine::EventReceiver event_rx_in, HostContext context,
           HostServices services)
    : command_tx(std::move(command_tx_in)),
      event_rx(std::move(event_rx_in)),
      context_(context),
      services_(std::move(services)) {}

std::shared_ptr<Host> Host::create(rtc::engine::CommandSender command_tx, rtc::engine::EventReceiver event_rx,
                                   HostContext context, HostServices services) {
  // The constructor is private, so std::make_shared cannot reach it and plain new is used.
  // construct() runs only once the shared_ptr owns the object, because weak_from_this() is empty
  // before that and the tasks would hold nothing.
  std::shared_ptr<Host> host(new Host(std::move(command_tx), std::move(event_rx), context, std::move(services)));
  host->construct();
  return host;
}

void Host::construct() {
  // 1, 2: the two tasks; their first turns come after the construction.
  if (context_.executor != nullptr) {
    // With no executor neither task starts; the preview task also needs the background executor.
    pump_engine_events(weak_from_this(), *context_.executor);
    if (context_.background != nullptr) {
      preview_presence_task(weak_from_this(), *context_.executor, *context_.background);
    }
  }

  // 3, 4: who the host is and where the service is.
  display_name = choose_display_name();
  signal_server_url = core::signal_url();

  // 5, 6: the room, its password and the consent; the link.
  const app::LiveRoom saved = services_.read_live_file();
  room = saved.room;
  consent_given = saved.consent;
  // The link needs the server URL read at step 4 and the room restored just above, so these steps
  // must keep this order.
  link = core::viewer_link(signal_server_url, *room);

  // 7, 8: what the display and the graphics hardware can do.
  store_display_mode(probe_display());
  // A missing av1_hardware service counts as no hardware AV1.
  av1_hardware = services_.av1_hardware && services_.av1_hardware();

  // 9 to 12: the defaults, then prefs.txt over them.
  const auto resolutions = resolution_options(display_width, display_height);
  // 1080p is the default only when the display's options include it, otherwise 480p; the
  // frame-rate default is the first option the refresh rate allows.
  const bool full_hd = std::find(resolutions.begin(), resolutions.end(), "1080p") != resolutions.end();
  const std::string default_encoder = default_encoder_label(av1_hardware);
  const Preferences defaults{.resolution = full_hd ? "1080p" : "480p",
                             .fps = std::string(fps_options(display_refresh).front()),
                             .bitrate_level = 1,
                             .encoder = default_encoder,
                             .exclude_discord = true};
  // With no prefs_path service, read_preferences gets nullopt and falls back on the defaults built
  // above.
  const Preferences prefs = read_preferences(services_.prefs_path ? services_.prefs_path() : std::nullopt, defaults);
  exclude_discord = prefs.exclude_discord;

  // 13, 14: labels the display and the encoders allow, and their positions.
  const std::vector<std::string> encoders = encoder_labels(av1_hardware);
  std::string encoder = prefs.encoder;
  // A saved encoder that is not in the current list is replaced by the default, so the encoder
  // select can find it.
  if (std::find(encoders.begin(), encoders.end(), encoder) == encoders.end()) encoder = default_encoder;
  const std::string resolution = validate_resolution(prefs.resolution, display_width, display_height);
  const std::string fps = validate_fps(prefs.fps, display_refresh);
  // Gives nullopt for a label not in the list, which leaves that Select with nothing chosen.
  auto index_of = [](const auto& labels, std::string_view label) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < std::size(labels); ++i) {
      if (labels[i] == label) return i;
    }
    return std::nullopt;
  };

  // 15: the selects always hold all three items.
  resolution_select = kit::Select({"480p", "1080p", "1440p"}, index_of(kResolutionLabels, resolution));
  fps_select = kit::Select({"30", "60", "120"}, index_of(kFpsLabels, fps));
  // The stored bitrate level is used directly as the index into the three labels.
  bitrate_select = kit::Select({"baixo", "médio", "alto"}, static_cast<std::size_t>(prefs.bitrate_level));

  // 16: the update check, outside a packaged install.
  if (services_.is_unpackaged && services_.is_unpackaged() && services_.run_update_check) {
    // The thread is let go, so nothing joins it; if spawning fails, no update check runs.
    if (auto t = base::spawn_thread("velto-upd", services_.run_update_check)) base::JoinHandle(std::move(*t)).let_go();
  }

  // 17: the encoder select and the screen to share.
  encoder_select = kit::Select(encoders, index_of(encoders, encoder));
  const media::CaptureTargetInfo primary = services_.primary_monitor_label
                                               ? services_.primary_monitor_label()
                                               : media::CaptureTargetInfo{media::CaptureTarget::Monitor{}, "Principal"};
  capture_target = primary.target;
  capture_label = primary.label;

  // 18: the two inputs.
  link_input = kit::TextInput(link);
  password_input = kit::TextInput(saved.password.value_or(""), "opcional");
  password_input.set_masked(true);

  // 19: the presence thread and its channel.
  auto [tx, rx] = app::make_presence_channel();
  presence_tx = std::move(tx);
  if (services_.run_presence) {
    // The receiver sits behind a shared_ptr so the closure can be copied while run still gets the
    // receiver by move.
    auto body = [run = services_.run_presence, rx = std::make_shared<app::PresenceReceiver>(std::move(rx))] {
      run(std::move(*rx));
    };
    if (auto t = base::spawn_thread("velto-discord", std::move(body))) base::JoinHandle(std::move(*t)).let_go();
  }

  // 20: an update staged by an earlier run.
  update_ready = services_.staged_update_is_newer && services_.staged_update_is_newer();
}

Host::~Host() {
  // presence_tx is always set by construct, so the presence thread, if it was spawned, gets
  // Shutdown when the view is destroyed.
  if (presence_tx) app::send_presence(*presence_tx, app::PresenceCommand::Shutdown{});
}

void Host::notify() {
  // Without a window, as when a test supplies none, notify does nothing.
  if (context_.window != nullptr) context_.window->request_repaint();
}

// True when the command was queued; a failed send means the engine's side is gone.
bool Host::send(rtc::engine::EngineCommand command) { return command_tx.send(std::move(command)).has_value(); }

void Host::play_tone(float start_hz, float end_hz, float seconds) {
  if (services_.play_tone) services_.play_tone(start_hz, end_hz, seconds);
}

std::function<void()> Host::bind(std::function<void(Host&)> handler) {
  // Only a weak reference is held, so a queued handler neither keeps the Host alive nor runs after
  // the Host is destroyed.
  return [weak = weak_from_this(), handler = std::move(handler)] {
    if (auto host = weak.lock()) handler(*host);
  };
}

DisplayMode Host::probe_display() const {
  // Without a display service the view assumes 1920×1080 at 60.
  if (!services_.display) return {1920, 1080, 60};
  return probe_display_mode(*services_.display);
}

void Host::store_display_mode(DisplayMode mode) {
  display_width = mode.width;
  display_height = mode.height;
  display_refresh = mode.refresh;
}

}  // namespace velto::ui
