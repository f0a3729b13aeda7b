#pragma once
// The kit's single-line text input: its state (text, placeholder, masking)
// and its drawing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/kit/frame.hpp"

namespace velto::ui::kit {

struct InputSpec {
  bool appearance = true;             // the kit's own border and background
  std::optional<Color> background{};  // instead of the kit's background
  bool disabled = false;              // read-only, in the muted text colour
};

class TextInput {
 public:
  explicit TextInput(std::string text = {}, std::string placeholder = {})
      : text_(std::move(text)), placeholder_(std::move(placeholder)) {}

  const std::string& text() const { return text_; }
  // Replaces the text, also while the host is editing it (the edit ends).
  void set_value(std::string text) {
    text_ = std::move(text);
    ++generation_;
  }
  const std::string& placeholder() const { return placeholder_; }
  bool masked() const { return masked_; }
  void set_masked(bool masked) { masked_ = masked; }

 private:
  friend void text_input(Frame&, std::string_view, Rect, TextInput&, const InputSpec&);
  std::string text_;
  std::string placeholder_;
  bool masked_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t drawn_generation_ = 0;
};

// Draws `input` at `rect`; typing changes its text at once.
void text_input(Frame& frame, std::string_view id, Rect rect, TextInput& input, const InputSpec& spec = {});

}  // namespace velto::ui::kit
