#pragma once
// What the main view tells the presence thread: the messages, their
// unbounded channel and the send that never fails where the view can see it.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"

namespace velto::app {

// What the view wants shown while it is live.
struct PresenceUpdate {
  std::string link;       // the viewer link; the button target when it starts with "https://"
  std::string image_url;  // the uploaded preview's address, empty when there is none yet
  std::uint64_t viewers = 0;
  std::uint64_t started_at = 0;  // seconds since 1970-01-01 UTC

  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

struct PresenceCommand {
  // Replaces the current presence and shows it.
  struct Set {
    PresenceUpdate update;
  };
  // Forgets the current presence, clears it in the client and disconnects.
  struct Clear {};
  // Clears the presence if connected, disconnects and ends the thread.
  struct Shutdown {};

  PresenceCommand(Set set) : kind(std::move(set)) {}
  PresenceCommand(Clear clear) : kind(clear) {}
  PresenceCommand(Shutdown shutdown) : kind(shutdown) {}

  std::variant<Set, Clear, Shutdown> kind;
};

using PresenceSender = base::Sender<PresenceCommand>;
using PresenceReceiver = base::Receiver<PresenceCommand>;

// The unbounded multi-producer channel from the view to the presence thread.
std::pair<PresenceSender, PresenceReceiver> make_presence_channel();

// Queues one command; never blocks. A command for a thread that has ended is
// dropped without a word.
void send_presence(PresenceSender& tx, PresenceCommand command);

}  // namespace velto::app
