#pragma once
// The pull side of the JSON reader: a cursor over the text with the steps a
// caller needs to walk one level itself (the message reader reads its tag
// that way) and `value()` for everything below.
//
// Positions follow one rule: an error found on a byte not yet consumed counts
// that byte (peek_error); any other error counts the bytes consumed so far
// (error). The line is 1 + the line feeds before that point; the column is
// the number of bytes after the last of them.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velto::base::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte without consuming it.
  std::optional<char> peek();
  // Consumes the byte that peek() returned.
  void advance() { ++index_; }

  // Reads one complete value at the cursor (white space first).
  Result<Value> value();
  // Reads a string whose opening quote was consumed, through its closing quote.
  Result<std::string> string_body();

  // Opens the array or object whose bracket peek() returned: counts one level
  // of nesting (failing past the limit) and consumes the bracket.
  Result<void> enter();
  // Leaves the level opened by enter(); the closing bracket must be next.
  void leave();

  // The next key of the open object, consumed through its closing quote, or
  // nullopt when the closing brace is next (not consumed). `first` is the
  // caller's state for this object, true at the start.
  Result<std::optional<std::string>> next_key(bool& first);
  // The ':' between a key and its value.
  Result<void> colon();
  // True when another element of the open array follows (cursor on it), false
  // when the closing bracket is next (not consumed).
  Result<bool> next_element(bool& first);

  // Only white space may follow.
  Result<void> finish();

  JsonError error(std::string message) const { return at(index_, std::move(message)); }
  JsonError peek_error(std::string message) const;
  // Gives a conversion error found at the cursor the position of the bytes consumed so far.
  JsonError positioned(JsonError e) const;

 private:
  JsonError at(std::size_t index, std::string message) const;
  Result<Value> number(bool negative);
  Result<void> ident(std::string_view rest);
  Result<void> escape(std::string& out);
  std::size_t raw_string_length(std::size_t from) const;
  Result<char32_t> hex4();
  Result<Value> array();
  Result<Value> object();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
};

}  // namespace velto::base::json
