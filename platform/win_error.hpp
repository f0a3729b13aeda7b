#pragma once
// Errors of the operating system's calls, as the program prints them: the
// system's description, then the code as 0x and eight upper-case hex digits
// in parentheses ("Access is denied. (0x80070005)"), or the code alone when
// there is no description.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace velto::platform {

using HResult = std::int32_t;

inline constexpr bool succeeded(HResult hr) { return hr >= 0; }

// HRESULT values the back ends answer with. (Not spelled as the system's
// macros, which a Windows header would replace.)
namespace hresult {
inline constexpr HResult ok = 0;
inline constexpr HResult not_implemented = static_cast<HResult>(0x80004001u);  // E_NOTIMPL
inline constexpr HResult no_interface = static_cast<HResult>(0x80004002u);     // E_NOINTERFACE
inline constexpr HResult pointer = static_cast<HResult>(0x80004003u);          // E_POINTER
inline constexpr HResult fail = static_cast<HResult>(0x80004005u);             // E_FAIL
inline constexpr HResult unexpected = static_cast<HResult>(0x8000FFFFu);       // E_UNEXPECTED
inline constexpr HResult out_of_memory = static_cast<HResult>(0x8007000Eu);    // E_OUTOFMEMORY
inline constexpr HResult invalid_arg = static_cast<HResult>(0x80070057u);      // E_INVALIDARG
inline constexpr HResult not_found = static_cast<HResult>(0x80070490u);        // E_NOTFOUND
}  // namespace hresult

// DXGI_ERROR_* results of the graphics and duplication services.
namespace dxgi_error {
inline constexpr HResult invalid_call = static_cast<HResult>(0x887A0001u);
inline constexpr HResult not_found = static_cast<HResult>(0x887A0002u);
inline constexpr HResult unsupported = static_cast<HResult>(0x887A0004u);
inline constexpr HResult device_removed = static_cast<HResult>(0x887A0005u);
inline constexpr HResult not_currently_available = static_cast<HResult>(0x887A0022u);
inline constexpr HResult access_lost = static_cast<HResult>(0x887A0026u);
inline constexpr HResult wait_timeout = static_cast<HResult>(0x887A0027u);
}  // namespace dxgi_error

// Win32 error codes (GetLastError) the back ends report.
namespace win32 {
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t invalid_window_handle = 1400;
inline constexpr std::uint32_t invalid_monitor_handle = 1461;
}  // namespace win32

class WinError : public base::Error {
 public:
  // `code` is an HRESULT, as the system hands it out; `description` the
  // system's text for it, empty when it has none.
  WinError(std::uint32_t code, std::string_view description)
      : Error(description.empty() ? fmt::format("0x{:08X}", code) : fmt::format("{} (0x{:08X})", description, code)),
        code(code) {}

  // A Win32 error code as its HRESULT (HRESULT_FROM_WIN32).
  static WinError from_win32(std::uint32_t error, std::string_view description) {
    return WinError(error == 0 ? 0 : (0x80070000u | (error & 0xFFFFu)), description);
  }
  static WinError from_hresult(HResult hr, std::string_view description) {
    return WinError(static_cast<std::uint32_t>(hr), description);
  }

  friend bool operator==(const WinError&, const WinError&) = default;

  std::uint32_t code = 0;
};

// The descriptions the system gives for the Win32 codes above.
std::string win32_description(std::uint32_t error);
inline WinError win32_error(std::uint32_t error) { return WinError::from_win32(error, win32_description(error)); }

// The descriptions the system gives for the HRESULTs above (empty for others).
std::string hresult_description(HResult hr);
inline WinError hresult_error(HResult hr) { return WinError::from_hresult(hr, hresult_description(hr)); }

}  // namespace velto::platform
