#pragma once
// A strict RFC 8259 reader: one pass over the text into a small value tree.
// Integers keep their exact 64-bit value (unsigned, or signed when negative);
// every other number is a double. Errors carry the reader's own texts and a
// line and column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace velto::base {

// An error of the JSON reader or of a conversion from its values. Syntax
// errors have a position, and their text ends in it ("{} at line {} column
// {}"); conversion errors have none (line 0) until the reader places them.
class JsonError : public Error {
 public:
  explicit JsonError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : Error(line == 0 ? std::move(message) : fmt::format("{} at line {} column {}", message, line, column)),
        line_(line) {}

  bool has_position() const { return line_ != 0; }

  // Conversion errors. `unexpected` describes the value met (describe()).
  static JsonError invalid_type(std::string_view unexpected, std::string_view expected);
  static JsonError invalid_value(std::string_view unexpected, std::string_view expected);
  static JsonError invalid_length(std::size_t length, std::string_view expected);
  static JsonError missing_field(std::string_view field);
  static JsonError duplicate_field(std::string_view field);
  // "unknown variant `{}`, expected ..." in the wording for 0, 1, 2 or more choices.
  static JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
  static JsonError custom(std::string message) { return JsonError(std::move(message)); }

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::size_t line_ = 0;
};

namespace json {

template <class T>
using Result = std::expected<T, JsonError>;

// Nested arrays and objects deeper than this fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in document order; a repeated name is kept as often as it appears.
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  // Defined below Member: the variant needs it complete.
  Value();
  explicit Value(bool b);
  explicit Value(std::uint64_t n);
  explicit Value(std::int64_t n);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The payload of the given kind, or nullptr for a value of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string name;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t n) : v_(n) {}
inline Value::Value(std::int64_t n) : v_(n) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// Reads one JSON text: a value with nothing but white space around it.
std::expected<Value, JsonError> parse(std::string_view text);

// How an error names a value it did not expect: "unit value", "boolean `true`",
// "integer `-1`", "floating point `30.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// The shortest decimal that reads back as `d`, without an exponent, with ".0"
// appended when it has no decimal point: 30.0, -0.0, 0.1, 1e21 as 1000000000000000000000.0.
std::string float_text(double d);

}  // namespace json
}  // namespace velto::base
