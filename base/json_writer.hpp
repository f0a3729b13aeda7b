#pragma once
// A compact JSON writer that appends straight into one text buffer: no
// blanks, members in the order they are written, and a fixed escape set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

// Appends `text` as a JSON string. Escaped are '"', '\\' and U+0000..U+001F
// (\b \t \n \f \r, the rest as \u00xx in lower-case hex); '/' , U+007F and
// everything above are written as UTF-8. An ill-formed UTF-8 sequence is
// written as U+FFFD, so the output is always valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next member.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(std::uint64_t number);

  void member(std::string_view name, std::string_view text) {
    key(name);
    value(text);
  }
  void member(std::string_view name, const std::string& text) { member(name, std::string_view(text)); }
  void member(std::string_view name, std::uint64_t number) {
    key(name);
    value(number);
  }
  // An absent optional is left out entirely, never written as null.
  void member(std::string_view name, const std::optional<std::string>& text) {
    if (text) member(name, std::string_view(*text));
  }
  template <typename Number>
  void member(std::string_view name, const std::optional<Number>& number) {
    if (number) member(name, static_cast<std::uint64_t>(*number));
  }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  // True once a value is complete at the current level, so the next member
  // or element needs a ','.
  bool after_value_ = false;
};

}  // namespace velto::base

namespace velto::base::json {
class Value;

// Appends `value` in compact form: no blanks, members in their stored order,
// strings escaped as append_json_string does, integers in plain decimal and
// other numbers in their shortest form that reads back the same (float_text).
void write_compact(std::string& out, const Value& value);
std::string to_compact(const Value& value);

}  // namespace velto::base::json
