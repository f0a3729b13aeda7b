#pragma once
// The voice-chat client's rich presence: the thread "velto-discord" that
// owns the connection to the client's local pipe and shows what the view
// sends it. Log target "velto::discord".

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/presence.hpp"

namespace velto::platform {
class LocalPipes;
}

namespace velto::app {

inline constexpr std::string_view kDiscordTarget = "velto::discord";

// The program's client id at the service, and the icon shown when there is
// no preview image (or the client refused it).
std::string_view builtin_discord_client_id();
std::string builtin_presence_icon_url();

struct DiscordConfig {
  std::string client_id;  // checked and trimmed by the thread
  std::string icon_url;
  std::shared_ptr<platform::LocalPipes> pipes;              // the local pipe back end
  std::chrono::milliseconds wait{std::chrono::seconds(4)};  // the longest wait per receive

  // The built-in id and icon on the system's pipes.
  static DiscordConfig system();
};

// The body of the thread "velto-discord": returns on PresenceCommand::Shutdown
// or when every sender is gone.
void run_discord_presence(PresenceReceiver rx);
void run_discord_presence(PresenceReceiver rx, DiscordConfig config);

// True for an id that is, once trimmed, at least 17 ASCII digits.
bool valid_client_id(std::string_view id);

}  // namespace velto::app
