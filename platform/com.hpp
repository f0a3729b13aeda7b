#pragma once
// Joining COM's apartments (CoInitializeEx).

#include <cstdint>

#include "platform/win_error.hpp"

namespace velto::platform {

inline constexpr std::uint32_t coinit_multithreaded = 0;

class Com {
 public:
  virtual ~Com() = default;
  // CoInitializeEx with no reserved pointer, for the calling thread.
  virtual HResult co_initialize_ex(std::uint32_t coinit) = 0;
};

}  // namespace velto::platform
