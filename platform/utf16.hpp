#pragma once
// Text as the system's wide calls hand it out (UTF-16) and as the program
// keeps it (UTF-8).

#include <string>
#include <string_view>

namespace velto::platform {

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view text);

}  // namespace velto::platform
