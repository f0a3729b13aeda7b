/*
 * Writes JSON text. append_json_string escapes strings and emits them as valid UTF-8. JsonWriter
 * emits objects and arrays step by step, with commas placed by one flag. write_compact serializes
 * a whole Value tree recursively in the same compact form.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velto::base {

namespace {

// Bytes that can be copied as they stand: printable ASCII except '"' and '\\'.
// Bytes from 0x80 go through the UTF-8 check.
bool is_plain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  constexpr char hex[] = "0123456789abcdef";
  out += "\\u00";
  out += hex[b >> 4];
  out += hex[b & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    // A non-plain byte below 0x80 is a control byte, '"' or '\\', and each of these is escaped.
    if (b < 0x80) {
      append_escape(out, b);
      ++i;
      continue;
    }
    const auto c = decode_utf8(text.substr(i));
    if (c.valid) {
      // A valid multibyte sequence is copied unchanged.
      out.append(text.substr(i, c.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    // Input advances by the length decode_utf8 reports, so each ill-formed sequence yields one
    // replacement character.
    i += c.length;
  }
  out += '"';
}

void JsonWriter::separate() {
  // key() leaves the flag false, so the value after a key gets no comma; open() also leaves it
  // false, so the first member of a new level gets none.
  if (after_value_) out_ += ',';
  after_value_ = false;
}

void JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
}

void JsonWriter::close(char bracket) {
  out_ += bracket;
  // A closed object or array counts as a value at the outer level, so whatever follows it gets a
  // comma.
  after_value_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
}

void JsonWriter::value(std::string_view text) {
  separate();
  append_json_string(out_, text);
  after_value_ = true;
}

void JsonWriter::value(std::uint64_t number) {
  separate();
  // 20 bytes hold the largest u64, 18446744073709551615.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out_.append(digits, end);
  after_value_ = true;
}

}  // namespace velto::base

namespace velto::base::json {

void write_compact(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += *value.get_if<bool>() ? "true" : "false"; break;
    case Value::Kind::U64: out += fmt::to_string(*value.get_if<std::uint64_t>()); break;
    case Value::Kind::I64: out += fmt::to_string(*value.get_if<std::int64_t>()); break;
    case Value::Kind::F64: out += float_text(*value.get_if<double>()); break;
    case Value::Kind::String: append_json_string(out, *value.get_if<std::string>()); break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& element : *value.get_if<Array>()) {
        // std::exchange returns the old flag, so a comma goes before every element except the
        // first.
        if (!std::exchange(first, false)) out += ',';
        write_compact(out, element);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& member : *value.get_if<Object>()) {
        if (!std::exchange(first, false)) out += ',';
        append_json_string(out, member.name);
        out += ':';
        write_compact(out, member.value);
      }
      out += '}';
      break;
    }
  }
}

// Returns a fresh string holding the compact form.
std::string to_compact(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

}  // namespace velto::base::json
