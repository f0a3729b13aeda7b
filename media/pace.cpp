/*
 * Starts the pacing loop on a detached thread whose closure owns the moved-in pacer.
 */
#include "media/pace.hpp"

#include "base/thread.hpp"

namespace velto::media {

std::expected<void, base::Error> FramePacer::spawn(FramePacer pacer) {
  auto thread = base::spawn_thread("velto-pacer", [pacer = std::move(pacer)]() mutable { std::move(pacer).run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace velto::media
