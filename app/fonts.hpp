#pragma once
// The font stored in the program: "Departure Mono", an OpenType file with
// CFF outlines (SIL Open Font License 1.1), handed to the text system as
// borrowed bytes.

#include <cstdint>
#include <span>

namespace velto::app {

inline constexpr const char* kFontFamily = "Departure Mono";

std::span<const std::uint8_t> departure_mono_otf();

}  // namespace velto::app
