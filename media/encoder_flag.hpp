#pragma once
// At most one encoder or capture thread at a time, process-wide: a thread
// that starts registers its stop flag, which stops the one registered
// before it and waits a little for it to end.

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "media/video_pipeline.hpp"

namespace velto::media {

// How long a new registration waits for the previous thread's done flag.
inline constexpr std::chrono::milliseconds encoder_handover_wait{150};

class EncoderSlot {
 public:
  EncoderSlot(const base::Clock& clock, base::Sleeper& sleeper) : clock_(clock), sleeper_(sleeper) {}

  // Makes `stop` the active encoder's stop flag and yields its done flag
  // (false; the caller sets it when its thread ends). A different flag
  // registered before is set, and its done flag awaited for at most 150 ms,
  // checked every millisecond; the slot's lock is not held while waiting.
  SharedFlag register_flag(const SharedFlag& stop);

 private:
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
  std::mutex mutex_;
  std::optional<std::pair<SharedFlag, SharedFlag>> active_;  // stop, done
};

// The process-wide slot on the real clock.
SharedFlag register_encoder_flag(const SharedFlag& stop);

}  // namespace velto::media
