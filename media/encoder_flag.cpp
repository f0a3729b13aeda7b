/*
 * Keeps the process-wide stop and done flag pair of the active encoder thread. register_flag swaps
 * the new pair in under the mutex. Outside the lock, it sets the replaced stop flag and briefly
 * waits for that pair's done flag.
 */
#include "media/encoder_flag.hpp"

namespace velto::media {

SharedFlag EncoderSlot::register_flag(const SharedFlag& stop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::pair<SharedFlag, SharedFlag>> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(active_, std::pair{stop, done});
  }
  // The same flag registered twice never waits on itself.
  if (previous && previous->first != stop) {
    if (previous->first) previous->first->store(true);
    const auto deadline = clock_.now() + encoder_handover_wait;
    for (;;) {
      // A null done flag ends the wait at once.
      if (!previous->second || previous->second->load()) break;
      if (clock_.now() >= deadline) break;
      sleeper_.sleep_for(std::chrono::milliseconds(1));
    }
  }
  return done;
}

SharedFlag register_encoder_flag(const SharedFlag& stop) {
  static EncoderSlot slot(base::system_clock(), base::system_sleeper());
  return slot.register_flag(stop);
}

}  // namespace velto::media
