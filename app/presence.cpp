#include "app/presence.hpp"

namespace velto::app {

std::pair<PresenceSender, PresenceReceiver> make_presence_channel() {
  return base::make_unbounded_channel<PresenceCommand>();
}

void send_presence(PresenceSender& tx, PresenceCommand command) {
  // A thread that has ended hands the command back; it is dropped here.
  (void)tx.send(std::move(command));
}

}  // namespace velto::app
