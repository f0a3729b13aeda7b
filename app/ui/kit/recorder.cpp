/*
 * Collects one frame's elements and publishes each finished frame. The recording thread calls
 * begin_frame, then add and set_layer_order, then end_frame. Only end_frame and the readers lock
 * the mutex, so building_ belongs to the recording thread and readers get a copy of the last
 * complete frame.
 */
#include "app/ui/kit/recorder.hpp"

namespace velto::ui::kit {

std::string_view kind_name(ElementKind kind) {
  switch (kind) {
    case ElementKind::Layer: return "layer";
    case ElementKind::Box: return "box";
    case ElementKind::Text: return "text";
    case ElementKind::Icon: return "icon";
    case ElementKind::Control: return "control";
    case ElementKind::Input: return "input";
  }
  return "?";
}

// A match of any other kind wins over an earlier Text or Icon with the same id; the first Text or
// Icon is returned only when no other kind has that id.
const Element* FrameRecord::find(std::string_view id) const {
  const Element* fallback = nullptr;
  for (const Element& e : elements) {
    if (e.id != id) continue;
    if (e.kind != ElementKind::Text && e.kind != ElementKind::Icon) return &e;
    if (fallback == nullptr) fallback = &e;
  }
  return fallback;
}

const Element* FrameRecord::find_text(std::string_view text, ElementKind kind) const {
  for (const Element& e : elements) {
    if (e.kind == kind && e.text == text) return &e;
  }
  return nullptr;
}

std::vector<const Element*> FrameRecord::in_layer(std::string_view layer) const {
  std::vector<const Element*> out;
  for (const Element& e : elements) {
    // Layer elements themselves are left out, so only what was drawn inside the layer is listed.
    if (e.layer == layer && e.kind != ElementKind::Layer) out.push_back(&e);
  }
  return out;
}

std::string FrameRecord::dump() const {
  std::string out;
  for (const Element& e : elements) {
    // {:?} quotes and escapes the text, so empty and blank texts stay visible in the listing.
    out += fmt::format("{:8} {:16} [{}] ({:g},{:g} {:g}x{:g}) {:?} {}", kind_name(e.kind), e.id, e.layer, e.rect.x,
                       e.rect.y, e.rect.w, e.rect.h, e.text, e.color.css());
    if (e.fill) out += " fill " + e.fill->css();
    if (e.border) out += " border " + e.border->css();
    if (e.disabled) out += " disabled";
    if (e.hovered) out += " hovered";
    out += '\n';
  }
  return out;
}

void Recorder::begin_frame() {
  building_.elements.clear();
  building_.stack.clear();
}

void Recorder::add(Element element) { building_.elements.push_back(std::move(element)); }

void Recorder::set_layer_order(std::vector<std::string> order) { building_.stack = std::move(order); }

void Recorder::end_frame() {
  std::lock_guard lock(mutex_);
  // Numbers start at 1, so a record with number 0 is one that was never completed.
  building_.number = ++count_;
  last_ = building_;
}

FrameRecord Recorder::last_frame() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::uint64_t Recorder::frames() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace velto::ui::kit
