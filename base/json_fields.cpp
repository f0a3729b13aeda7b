/*
 * Converts JSON values into strings and bounded unsigned integers, reporting a wrong kind as an
 * invalid type and an out-of-range number as an invalid value.
 */
#include "base/json_fields.hpp"

namespace velto::base::json {

Result<std::string> read_string(Value&& v) {
  if (auto* s = v.get_if<std::string>()) return std::move(*s);
  return std::unexpected(JsonError::invalid_type(describe(v), "a string"));
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (const auto* n = v.get_if<std::uint64_t>()) {
    if (*n <= max) return *n;
    return std::unexpected(JsonError::invalid_value(describe(v), expected));
  }
  // A signed integer counts as a number too, so a negative such as -1 fails as an invalid value,
  // not an invalid type.
  if (const auto* n = v.get_if<std::int64_t>()) {
    if (*n >= 0 && static_cast<std::uint64_t>(*n) <= max) return static_cast<std::uint64_t>(*n);
    return std::unexpected(JsonError::invalid_value(describe(v), expected));
  }
  return std::unexpected(JsonError::invalid_type(describe(v), expected));
}

}  // namespace velto::base::json
