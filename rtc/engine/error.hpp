#pragma once
// The error of an engine operation: its own text with the causes behind it
// chained after colons, outermost first (message(), for log lines). The
// window and the telemetry are shown the outermost text alone (text()).

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velto::rtc::engine {

class EngineError : public base::Error {
 public:
  explicit EngineError(std::string text) : base::Error(text), text_(std::move(text)) {}
  EngineError(std::string text, std::string_view cause) : base::Error(chain(text, cause)), text_(std::move(text)) {}

  // `outer` with this error as its cause.
  EngineError context(std::string_view outer) const { return EngineError(std::string(outer), message()); }

  const std::string& text() const { return text_; }

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  std::string text_;
};

}  // namespace velto::rtc::engine
