#pragma once
// Character properties generated from the Unicode Character Database.

namespace velto::base {

// True for the characters a string's debug form writes as \u{hex}: grapheme
// extenders (combining marks and the like), control, format, surrogate,
// private-use, unassigned and separator characters other than the space.
bool is_debug_escaped(char32_t code_point);

}  // namespace velto::base
