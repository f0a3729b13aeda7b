#include "rtc/engine/emit.hpp"

#include "base/text.hpp"
#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

namespace {

// A status line or an error may quote what a server or a viewer sent, and
// the window logs both whole. Where a text is made, the outside part is cut
// already; this cuts what still holds one whole, and leaves room for a text
// around a cut part.
constexpr std::size_t kEventTextBytes = 2 * base::kOutsideTextBytes;

void clip_text(EngineEvent& event) {
  std::string* text = nullptr;
  if (auto* log = event.get_if<EngineEvent::Log>()) text = &log->text;
  if (auto* error = event.get_if<EngineEvent::Error>()) text = &error->text;
  if (text && text->size() > kEventTextBytes) *text = base::clipped(*text, kEventTextBytes);
}

}  // namespace

base::log::DropCounter& dropped_events() {
  static base::log::DropCounter counter;
  return counter;
}

void emit(EventSender& events, EngineEvent event, base::log::DropCounter& drops) {
  clip_text(event);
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
