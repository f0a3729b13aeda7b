#pragma once
// What one frame showed, element by element: id, rectangle, text and
// colours. Tests read it to check exact strings and positions instead of
// pixels; the program records nothing unless a recorder is attached.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/kit/color.hpp"

namespace velto::ui::kit {

enum class ElementKind : std::uint8_t {
  Layer,    // a window or overlay; text is its name
  Box,      // a filled or bordered rectangle
  Text,     // one line of text
  Icon,     // text is the icon's asset path
  Control,  // something that takes clicks: a button, a link, a trigger
  Input,    // a text input; text is what it shows
};

std::string_view kind_name(ElementKind kind);

struct Element {
  std::string id{};  // the element id, empty for anonymous ones
  ElementKind kind = ElementKind::Box;
  std::string layer{};  // the layer it was drawn in
  Rect rect{};
  std::string text{};
  Color color{};                // the text or icon colour
  std::optional<Color> fill{};  // the background, when drawn
  std::optional<Color> border{};
  bool disabled = false;
  bool hovered = false;
  bool placeholder = false;  // an input that shows its placeholder
  bool masked = false;       // an input that masks its text
  bool flipped = false;      // an icon turned by 180 degrees
};

// One frame's elements, in drawing order.
struct FrameRecord {
  std::uint64_t number = 0;
  std::vector<Element> elements;
  std::vector<std::string> stack;  // the layers as finally stacked, bottom first

  // The first element with this id (of any kind but Text and Icon when one
  // of the others has it), or null.
  const Element* find(std::string_view id) const;
  // The first element of `kind` whose text is exactly `text`, or null.
  const Element* find_text(std::string_view text, ElementKind kind = ElementKind::Text) const;
  bool has_text(std::string_view text) const { return find_text(text) != nullptr; }
  bool has_layer(std::string_view name) const { return find_text(name, ElementKind::Layer) != nullptr; }
  // The elements of one layer, in order.
  std::vector<const Element*> in_layer(std::string_view layer) const;
  // A readable listing, one element a line, for test failures.
  std::string dump() const;
};

// Collects the elements of each frame. The window's thread records; any
// thread may read the last complete frame.
class Recorder {
 public:
  void begin_frame();
  void add(Element element);
  // Stacking order of the layers as they were finally drawn, bottom first.
  void set_layer_order(std::vector<std::string> order);
  void end_frame();

  FrameRecord last_frame() const;
  std::uint64_t frames() const;

 private:
  mutable std::mutex mutex_;
  FrameRecord building_;
  FrameRecord last_;
  std::uint64_t count_ = 0;
};

}  // namespace velto::ui::kit
