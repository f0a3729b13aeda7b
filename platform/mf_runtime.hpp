#pragma once
// Starting Media Foundation (MFStartup). The encoder transforms themselves
// have their own service.

#include <cstdint>

#include "platform/win_error.hpp"

namespace velto::platform {

inline constexpr std::uint32_t mf_version = 0x20070;
inline constexpr std::uint32_t mfstartup_lite = 1;

class MfRuntime {
 public:
  virtual ~MfRuntime() = default;
  // MFStartup for the calling process; may be called any number of times.
  virtual HResult mf_startup(std::uint32_t version, std::uint32_t flags) = 0;
};

}  // namespace velto::platform
