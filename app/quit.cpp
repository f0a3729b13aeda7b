/*
 * Parses the keystroke notation by peeling modifier names off the front up to each dash, then
 * accepting exactly one lower-case letter or digit as the key.
 */
#include "app/quit.hpp"

namespace velto::app {

std::optional<Keystroke> Keystroke::parse(std::string_view text) {
  Keystroke k;
  for (;;) {
    const auto dash = text.find('-');
    // A dash at the end stops the peeling, so "ctrl-" is left whole and refused by the length test
    // below; a repeated modifier is accepted.
    if (dash == std::string_view::npos || dash + 1 == text.size()) break;
    const std::string_view mod = text.substr(0, dash);
    if (mod == "ctrl") {
      k.ctrl = true;
    } else if (mod == "cmd") {
      k.cmd = true;
    } else if (mod == "alt") {
      k.alt = true;
    } else if (mod == "shift") {
      k.shift = true;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(dash + 1);
  }
  if (text.size() != 1) return std::nullopt;
  const char c = text[0];
  if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  k.key = c;
  return k;
}

}  // namespace velto::app
