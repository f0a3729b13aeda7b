/*
 * Maps the few Win32 codes and HRESULTs the back ends report to the system's descriptions, which
 * WinError puts before the hex code. Any other code gives an empty string, so the printed error
 * shows the code alone.
 */
#include "platform/win_error.hpp"

namespace velto::platform {

std::string win32_description(std::uint32_t error) {
  // The keys are raw Win32 codes, not their HRESULT forms; win32_error converts afterwards, so
  // win32_error(87) carries code 0x80070057 with the parameter text.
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

std::string hresult_description(HResult hr) {
  switch (hr) {
    case hresult::fail: return "Unspecified error";
    case hresult::no_interface: return "No such interface supported";
    // invalid_arg is the HRESULT form of Win32 code 87, and so it has the same text as
    // win32::invalid_parameter.
    case hresult::invalid_arg: return "The parameter is incorrect.";
    case hresult::out_of_memory: return "Not enough memory resources are available to complete this operation.";
    case dxgi_error::invalid_call:
      return "The application made a call that is invalid. Either the parameters of the call or the state of some "
             "object was incorrect.";
    case dxgi_error::not_found: return "The object was not found.";
    case dxgi_error::unsupported: return "The requested functionality is not supported by the device or the driver.";
    case dxgi_error::device_removed:
      return "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the appropriate "
             "action.";
    case dxgi_error::not_currently_available:
      return "The resource or request is not currently available, but it might become available later.";
    case dxgi_error::access_lost:
      return "The desktop duplication interface is invalid. The desktop duplication interface typically becomes "
             "invalid when a different type of image is displayed on the desktop.";
    case dxgi_error::wait_timeout: return "The time-out interval elapsed before the next desktop frame was available.";
    // An empty result makes WinError print only "0x" and the eight hex digits, with no
    // parentheses.
    default: return {};
  }
}

}  // namespace velto::platform
