#pragma once
// The error of an engine operation: its own text and the causes behind it,
// outermost first. The window is shown the outermost text; log lines show
// the whole chain joined by ": ".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::rtc::engine {

class EngineError {
 public:
  explicit EngineError(std::string text) : text_(std::move(text)) {}
  EngineError(std::string text, std::string cause) : text_(std::move(text)) { causes_.push_back(std::move(cause)); }

  // `outer` with this error as its cause.
  EngineError context(std::string outer) const {
    EngineError e(std::move(outer));
    e.causes_.push_back(text_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
  }

  const std::string& text() const { return text_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // "text: cause: cause".
  std::string with_causes() const {
    std::string out = text_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  std::string text_;
  std::vector<std::string> causes_;
};

}  // namespace velto::rtc::engine
