#include "platform/win_error.hpp"

namespace velto::platform {

std::string win32_description(std::uint32_t error) {
  switch (error) {
    case win32::invalid_handle: return "The handle is invalid.";
    case win32::not_enough_memory: return "Not enough memory resources are available to process this command.";
    case win32::not_supported: return "The request is not supported.";
    case win32::invalid_parameter: return "The parameter is incorrect.";
    case win32::invalid_window_handle: return "Invalid window handle.";
    case win32::invalid_monitor_handle: return "Invalid monitor handle.";
    default: return {};
  }
}

}  // namespace velto::platform
