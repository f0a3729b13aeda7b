#pragma once
// The program's asset source: every icon the window system loads comes from
// bytes stored in the program.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::app {

class EmbeddedAssets {
 public:
  // The stored bytes for exactly this path (case and blanks count), or none.
  // Stateless: any thread may call it.
  std::optional<std::span<const std::uint8_t>> load(std::string_view path) const;
  // Nothing is listed.
  std::vector<std::string> list(std::string_view path) const;
};

}  // namespace velto::app
