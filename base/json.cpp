/*
 * Builds the texts of conversion errors and renders values for them. describe() names a value by
 * its kind, and float_text() rewrites a double's shortest scientific digits in plain decimal form.
 * Every error helper goes through custom(), so none of these errors has a position.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace velto::base {

JsonError JsonError::invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

JsonError JsonError::invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError JsonError::missing_field(std::string_view field) { return custom(fmt::format("missing field `{}`", field)); }

JsonError JsonError::duplicate_field(std::string_view field) {
  return custom(fmt::format("duplicate field `{}`", field));
}

JsonError JsonError::unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  std::string choices;
  if (expected.size() == 0) {
    choices = "there are no variants";
  } else if (expected.size() == 1) {
    choices = fmt::format("expected `{}`", *expected.begin());
  } else if (expected.size() == 2) {
    choices = fmt::format("expected `{}` or `{}`", *expected.begin(), *(expected.begin() + 1));
  } else {
    // Three or more choices are each quoted and joined by commas: "unknown variant `x`, expected
    // one of `a`, `b`, `c`".
    choices = "expected one of ";
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (it != expected.begin()) choices += ", ";
      choices += fmt::format("`{}`", *it);
    }
  }
  return custom(fmt::format("unknown variant `{}`, {}", variant, choices));
}

namespace json {

// Compares kind and payload together; arrays and objects compare element by element in order, so
// the same members in another order differ, and a NaN never equals itself.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as d; 64 bytes hold
  // any double's text.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const auto e = sci.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // The exponent keeps its sign, as in "+02" or "-03"; it is copied into a string so strtol gets a
  // terminated text.
  const long exp = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
  // The decimal point goes after `point` digits.
  const long point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "unit value";
    // The kind was just matched, so get_if returns the payload, never nullptr.
    case Value::Kind::Bool: return fmt::format("boolean `{}`", *value.get_if<bool>());
    case Value::Kind::U64: return fmt::format("integer `{}`", *value.get_if<std::uint64_t>());
    case Value::Kind::I64: return fmt::format("integer `{}`", *value.get_if<std::int64_t>());
    case Value::Kind::F64: return fmt::format("floating point `{}`", float_text(*value.get_if<double>()));
    case Value::Kind::String: return "string " + debug_quoted(*value.get_if<std::string>());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

}  // namespace json
}  // namespace velto::base
