#pragma once
// Where a back end shared by the fake asks, before each call, whether the
// call is to fail. The fake's script answers; the real back ends pass none.

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_error.hpp"

namespace velto::platform {

class CallGate {
 public:
  virtual ~CallGate() = default;
  // Records the call as `text` ("Name(arguments)"); the failure planned for it, if any.
  virtual std::optional<WinError> enter(std::string_view call, std::string text) = 0;
};

}  // namespace velto::platform
