/*
 * Converts between UTF-8 and UTF-16 one code point at a time, using base's decoder and encoder on
 * the UTF-8 side and surrogate arithmetic on the UTF-16 side.
 */
#include "platform/utf16.hpp"

#include "base/text.hpp"

namespace velto::platform {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedChar c = base::decode_utf8(text);
    text.remove_prefix(c.length);
    // Example: U+1F600 gives v = 0xF600, hence 0xD83D then 0xDE00.
    if (c.code_point >= 0x10000) {
      const char32_t v = c.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c.code_point));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // This reverses the split: 0xD83D and 0xDE00 give 0x1F600, and the extra ++i consumes the
      // low unit.
      base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      base::append_utf8(out, base::kReplacementChar);
    } else {
      base::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace velto::platform
