#pragma once
// The program's error value: one text with its causes chained after colons,
// outermost first ("bind ice udp 50000: Address already in use"). Failures
// that are only reported are an Error; those a caller tells apart carry a
// kind beside the same text (KindError). Either ends as a log line, a
// telemetry row or an event, all of which read message().

#include <concepts>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace velto::base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // This error as the cause of `outer`: "outer: message".
  Error context(std::string_view outer) const { return Error(chain(outer, message_)); }

  friend bool operator==(const Error&, const Error&) = default;
  // The message, for test failures and the like.
  friend std::ostream& operator<<(std::ostream& out, const Error& error);

 protected:
  static std::string chain(std::string_view outer, std::string_view inner) {
    std::string text(outer);
    text += ": ";
    text += inner;
    return text;
  }

 private:
  std::string message_;
};

template <typename K>
class KindError : public Error {
 public:
  using Kind = K;

  KindError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  Kind kind() const { return kind_; }
  // The same kind, with `outer` around the text.
  KindError context(std::string_view outer) const { return KindError(kind_, chain(outer, message())); }

  friend bool operator==(const KindError&, const KindError&) = default;

 private:
  Kind kind_;
};

// An operating-system error as the system describes it, after `context`
// when one is given ("ipv6 socket: Address family not supported by protocol").
inline Error os_error(std::error_code code, std::string_view context = {}) {
  Error error(code.message());
  return context.empty() ? error : error.context(context);
}

}  // namespace velto::base

// Every error formats as its message.
template <typename E>
requires std::derived_from<E, velto::base::Error>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const E& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
