#pragma once
// The program's one action, Quit, and the keys bound to it.

#include <array>
#include <optional>
#include <string_view>

namespace velto {

// Ends the window system's main loop. It carries no data.
struct Quit {
  static constexpr std::string_view kName = "velto::Quit";
  // Built from a configuration value, which it ignores.
  static Quit from_config(std::string_view) { return {}; }
  friend constexpr bool operator==(Quit, Quit) = default;
};

}  // namespace velto

namespace velto::app {

// A key with its modifiers, in the keystroke notation "ctrl-q", "cmd-q".
struct Keystroke {
  bool ctrl = false;
  bool cmd = false;  // the command key: Super on Linux
  bool alt = false;
  bool shift = false;
  char key = 0;  // a lower-case letter or digit
  friend constexpr bool operator==(const Keystroke&, const Keystroke&) = default;

  // Modifiers joined by '-' before one letter or digit; none for anything else.
  static std::optional<Keystroke> parse(std::string_view text);
};

// Bound to Quit for the whole application.
inline constexpr std::array<std::string_view, 2> kQuitKeys = {"cmd-q", "ctrl-q"};

}  // namespace velto::app
