#pragma once
// The error value of the stack: one text with the causes chained after a
// colon ("bind ice udp 50000: address in use").

#include <string>
#include <string_view>
#include <utility>

namespace velto::webrtc {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  // This error as the cause of `outer`: "outer: message".
  Error context(std::string_view outer) const {
    std::string text(outer);
    text += ": ";
    text += message_;
    return Error(std::move(text));
  }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

}  // namespace velto::webrtc
