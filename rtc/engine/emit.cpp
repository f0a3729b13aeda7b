#include "rtc/engine/emit.hpp"

#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

base::log::DropCounter& dropped_events() {
  static base::log::DropCounter counter;
  return counter;
}

void emit(EventSender& events, EngineEvent event, base::log::DropCounter& drops) {
  if (event.is_blocking()) {
    (void)events.send(std::move(event));
    return;
  }
  auto sent = events.try_send(std::move(event));
  if (sent) return;
  const auto total = drops.add();
  if (total && sent.error().kind == base::TrySendError::Full) {
    base::log::warn(kEngineTarget, "ev full, dropped {} telemetry (total={})", sent.error().value.kind_name(), *total);
  }
}

}  // namespace velto::rtc::engine
