#pragma once
// The kit's select state: a list of text items and an optional chosen one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::ui::kit {

class Select {
 public:
  Select(std::vector<std::string> items, std::optional<std::size_t> selected)
      : items_(std::move(items)), selected_(valid(selected)) {}

  const std::vector<std::string>& items() const { return items_; }
  // The chosen item's text, or null when none is chosen.
  const std::string* selected_value() const { return selected_ ? &items_[*selected_] : nullptr; }
  std::string_view selected_or(std::string_view fallback) const {
    return selected_ ? std::string_view(items_[*selected_]) : fallback;
  }
  // An index past the list chooses nothing.
  void set_selected_index(std::optional<std::size_t> index) { selected_ = valid(index); }
  // The position of the first item equal to `text`, byte for byte.
  std::optional<std::size_t> position_of(std::string_view text) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == text) return i;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::size_t> valid(std::optional<std::size_t> index) const {
    if (index && *index < items_.size()) return index;
    return std::nullopt;
  }

  std::vector<std::string> items_;
  std::optional<std::size_t> selected_;
};

}  // namespace velto::ui::kit
