#include "rtc/engine/emit.hpp"

#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

log::DropCounter& dropped_events() {
  static log::DropCounter counter;
  return counter;
}

void emit(EventSender& events, EngineEvent event, log::DropCounter& drops) {
  if (event.is_blocking()) {
    (void)events.send(std::move(event));
    return;
  }
  auto sent = events.try_send(std::move(event));
  if (sent) return;
  const auto total = drops.add();
  if (total && sent.error().kind == TrySendError::Full) {
    log::warn(kEngineTarget, "ev full, dropped {} telemetry (total={})", sent.error().value.kind_name(), *total);
  }
}

}  // namespace velto::rtc::engine
