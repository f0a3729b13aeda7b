// UTF-8 repair and the debug form must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "core/id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto repaired = velto::base::to_valid_utf8(text);
  // Repair must always give valid UTF-8.
  if (!velto::base::is_valid_utf8(repaired)) std::abort();
  // Text that is already valid must come back unchanged.
  if (velto::base::is_valid_utf8(text) && repaired != text) std::abort();
  (void)velto::base::debug_quoted(text);
  // A room code that parses must reparse, from its own text, to an equal code.
  if (auto code = velto::core::RoomCode::parse(text); code && velto::core::RoomCode::parse(code->as_str()) != code) {
    std::abort();
  }
  return 0;
}
